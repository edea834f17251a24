// The run loops start-up hands the main thread to. The standalone loop is the projection window's;
// FIXME: the offscreen renderer loop is a stand-in until it exists: it waits for shutdown on the
// command channel and draws nothing.
#include <chrono>
#include <string>
#include <thread>

#include "app/log_target.h"
#include "app/run_loops.h"
#include "app/shutdown.h"
#include "app/window_loop.h"
#include "platform/env.h"
#include "util/log.h"

namespace ostrel::app {
namespace {

// Handles commands until a shutdown command or another thread's begin_shutdown.
void wait_for_shutdown(const runtime::SharedStateHandle& state, runtime::RuntimeCommandReceiver& commands) {
  for (;;) {
    if (auto cmd = commands.recv_for(std::chrono::milliseconds(200))) {
      if (cmd->is<runtime::RuntimeCommand::Shutdown>()) {
        begin_shutdown(state);
        // Test-only: an exit that never finishes, for the shutdown watchdog's end-to-end check.
        if (platform::get_env("OSTREL_TEST_HANG_AFTER_SHUTDOWN"))
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
        return;
      }
      log::debug(kTarget, "Command {} ignored: no run loop handles it in this build", cmd->name());
      continue;
    }
    if (state.with_read([](const runtime::SharedState& s) { return s.shutdown_requested; })) return;
  }
}

}  // namespace

expected<void, std::string> run_standalone_window_loop(StandaloneWindowInputs input) {
  if (run_standalone_window(std::move(input)) != 0)
    return unexpected(std::string("the windowing system could not start"));
  return {};
}

expected<void, std::string> run_intuiface_offscreen_loop(runtime::SharedStateHandle state,
                                                         runtime::RuntimeCommandReceiver commands,
                                                         profile::RoomProfile, config::Config) {
  log::warn(kTarget, "Offscreen renderer is not available in this build; waiting for shutdown");
  wait_for_shutdown(state, commands);
  return {};
}

}  // namespace ostrel::app
