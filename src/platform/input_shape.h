// Which parts of a window take mouse input: a window's input shape, built from rectangles.
// Used for the borderless projection window, which lets clicks through everywhere except over
// the operator overlay's panels (and floating objects). X11: the XShape input region.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/expected.h"

struct SDL_Window;

namespace ostrel::platform {

// The native handle of a window. Only X11 windows can be shaped; for any other kind the shape
// calls do nothing.
struct NativeWindow {
  void* x11_display = nullptr;   // the X connection (Display*) the window belongs to
  std::uint64_t x11_window = 0;  // the X window id

  bool is_x11() const { return x11_display != nullptr && x11_window != 0; }
};

// A rectangle in window pixels; right and bottom are exclusive.
struct ShapeRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  bool operator==(const ShapeRect&) const = default;
};

// The native handle behind an SDL window; nullopt when the window system is not X11.
std::optional<NativeWindow> native_window_of(SDL_Window* window);

// Only the union of `rects` takes input; an empty list lets every click through. Rectangles are
// clipped to the X protocol's 16-bit coordinate range. Errors name the cause; a window that
// is not an X11 window is left alone and counts as success.
[[nodiscard]] expected<void, std::string> set_window_input_shape(const NativeWindow& window,
                                                                 std::span<const ShapeRect> rects);

// The whole window takes input again (the default shape).
[[nodiscard]] expected<void, std::string> clear_window_input_shape(const NativeWindow& window);

// The window's current input shape as the window system reports it (its rectangles may be
// split or merged differently from those that were set, but cover the same pixels).
[[nodiscard]] expected<std::vector<ShapeRect>, std::string> window_input_shape(const NativeWindow& window);

// The same for any window of the display named by the environment, given by its X window id
// (another process's window, as diagnostics and tests look at it), over a connection of its own.
[[nodiscard]] expected<std::vector<ShapeRect>, std::string> window_input_shape_by_id(
    std::uint64_t x11_window);

}  // namespace ostrel::platform
