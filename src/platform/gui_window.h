// A small native window of its own for a dialog-like GUI (the calibration wizard, safe mode):
// an SDL window with an OpenGL context and a Dear ImGui context of its own, run on the calling
// thread until it closes. Frames are drawn only after input (and a few after it, so hover and
// layout settle); between them the thread waits for the next event.
#pragma once
#include <functional>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

struct GuiWindowOptions {
  std::string title;
  std::string app_name;  // the window class name the desktop groups the window by
  int width = 600;       // inner size, logical points
  int height = 400;
};

// Runs the window until its close button is pressed, `frame` returns false or
// `close_gui_windows` is called. `frame` draws the
// body into a panel that fills the window (ImGui's current window) and returns whether the
// window stays open; a window asked to close closes after that frame. Fails, with the reason,
// when no window can be opened (no display, no OpenGL). The caller's ImGui context is kept.
[[nodiscard]] expected<void, std::string> run_gui_window(const GuiWindowOptions& options,
                                                         const std::function<bool()>& frame);

// Adds the windows' font to the current ImGui context's atlas, as `run_gui_window` does before its
// first frame: the regular DejaVu face at 14 points, so that dashes, degree and multiplication
// signs and names outside ASCII show as written; ImGui's built-in font stands in without it.
void load_gui_window_fonts(float pixels_per_point);

// Wakes a running GUI window from any thread so that it draws a frame (its `frame` may then
// decide to close). Does nothing when no window runs.
void wake_gui_window();

// The program is ending: closes the running GUI window as its close button does, and any window
// asked for later returns at once, as if closed, without opening. Called from any thread.
void close_gui_windows();

}  // namespace ostrel::platform
