// Helpers of the projection-window tests: a private X server per test (so that window tests
// running side by side never share focus, grabs or stacking), running the window loop on the
// test's thread while a controller thread drives it, and the X tools the checks use.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/window_loop.h"
#include "platform/process.h"
#include "support/private_display.h"
#include "support/temp_dir.h"

namespace ostrel::test {

// Runs a tool with DISPLAY set; stdout, or nullopt when it failed.
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args);

// Focuses the X window with this id and types these xdotool key names into it.
inline void key_on(const std::string& window, const std::string& keys) {
  run_tool("xdotool", {"windowfocus", "--sync", window});
  run_tool("xdotool", {"key", "--clearmodifiers", keys});
}

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The X window id of the first mapped window whose title matches the regular expression, once
// there is one (as xdotool prints it).
std::optional<std::string> find_window_named(const std::string& name, std::chrono::milliseconds timeout);

// The X window id of the projection window, once it is mapped.
std::optional<std::string> find_projection_window(std::chrono::milliseconds timeout);

// A window's pixels as the X server holds them (`xwd -id`): one 32-bit value per pixel, the
// colour in the visual's masks (red 0xff0000, green 0xff00, blue 0xff) and, for a depth-32
// window, alpha in the top byte.
struct WindowImage {
  int width = 0;
  int height = 0;
  int depth = 0;
  std::vector<std::uint32_t> pixels;  // row-major, row 0 at the top

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  static int alpha(std::uint32_t p) { return static_cast<int>(p >> 24); }
  static int red(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }
  static int green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
  static int blue(std::uint32_t p) { return static_cast<int>(p & 0xff); }
  // The built-in cube's cyan-blue, lit or shaded.
  static bool is_cube_colour(std::uint32_t p) { return blue(p) > red(p) + 60 && green(p) > red(p) + 40; }
};

// Reads an XWD dump (32 bits per pixel, ZPixmap); nullopt for anything else.
std::optional<WindowImage> parse_xwd(const std::string& bytes);
// Captures a window ("0x..." id) through xwd.
std::optional<WindowImage> capture_window(const std::string& id);
// The window's depth as xwininfo reports it.
std::optional<int> window_depth_of(const std::string& id);
// Writes a captured picture as a PNG (opaque unless the window has alpha), for a test's output
// folder.
void save_window_picture(const WindowImage& image, const std::filesystem::path& file);

// A default room state for a loop run: the settings with `target_fps`, fresh shared state in a
// data folder of its own. The loop shuts down through the program's own shutdown; its watchdog
// is counted here instead of ending the test program.
struct LoopFixture {
  explicit LoopFixture(std::uint32_t target_fps = 60);
  ~LoopFixture();
  TempDir data;
  runtime::SharedStateHandle shared;
  runtime::RuntimeCommandSender sender;
  std::optional<runtime::RuntimeCommandReceiver> receiver;
  std::atomic<int> frames{0};
  // What the last presented frame was drawn from (the loop draws only when something changed,
  // so tests wait for the state they expect to be on screen rather than for a frame count).
  struct Drawn {
    runtime::RuntimeState state = runtime::RuntimeState::Idle;
    float yaw_degrees = 0.0f;
    bool projection_visible = false;
  };
  // Waits until a presented frame was drawn from a state that `shown` accepts.
  bool wait_drawn(const std::function<bool(const Drawn&)>& shown,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Shutdowns begun (each arms one watchdog, which fires at once here).
  std::shared_ptr<std::atomic<int>> shutdowns = std::make_shared<std::atomic<int>>(0);
  profile::RoomProfile profile;

  // Inputs for run_standalone_window: counts frames.
  app::StandaloneWindowInputs inputs(bool open_wizard_on_start = false);
  // Runs the window loop on this thread while `script` drives it from another, starting once the
  // first frame is presented (or after 30 s without one), then shuts the loop down.
  void run(app::StandaloneWindowInputs in, const std::function<void()>& script);

 private:
  mutable std::mutex drawn_mutex_;
  Drawn drawn_;

 public:
  // The shutdowns begun, once the first has been counted (or after 10 s without one).
  int shutdowns_seen() const;
};

}  // namespace ostrel::test
