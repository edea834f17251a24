// Helpers of the projection-window tests: a private X server per test (so that window tests
// running side by side never share focus, grabs or stacking), running the window loop on the
// test's thread while a controller thread drives it, and the X tools the checks use.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/window_loop.h"
#include "platform/process.h"

namespace ostrel::test {

// An Xvfb server of its own (1920 x 1080, 24-bit, GLX), made this process's DISPLAY.
class PrivateDisplay {
 public:
  PrivateDisplay();
  ~PrivateDisplay();
  bool ok() const { return server_.has_value(); }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<platform::ChildProcess> server_;
  std::string name_;
  std::string error_;
  std::optional<std::string> previous_;
};

// Runs a tool with DISPLAY set; stdout, or nullopt when it failed.
std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args);

// Polls `done` every 10 ms until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The X window id of the projection window ("0x..."), once it is mapped.
std::optional<std::string> find_projection_window(std::chrono::milliseconds timeout);

// A default room state for a loop run: the settings with `target_fps`, fresh shared state.
struct LoopFixture {
  explicit LoopFixture(std::uint32_t target_fps = 60);
  app::SharedStateHandle shared;
  app::RuntimeCommandSender sender;
  std::optional<app::RuntimeCommandReceiver> receiver;
  std::atomic<int> frames{0};
  std::atomic<int> shutdowns{0};
  profile::RoomProfile profile;

  // Inputs for run_standalone_window: counts frames, and its shutdown only marks the state
  // (no watchdog, so a slow test machine cannot end the test program).
  app::StandaloneWindowInputs inputs(bool open_wizard_on_start = false);
};

}  // namespace ostrel::test
