// The run loops start-up hands the main thread to. The standalone loop is the projection window's;
// FIXME: the offscreen renderer loop and the safe-mode window are stand-ins until they exist:
// each waits (for shutdown on the command channel, or for a usable profile) and draws nothing.
#include <chrono>
#include <string>
#include <thread>

#include "app/run_loops.h"
#include "app/shutdown.h"
#include "app/window_loop.h"
#include "platform/env.h"
#include "util/log.h"

namespace ostrel::app {
namespace {

constexpr const char* kTarget = "ostrel_runtime";

// Handles commands until a shutdown command or another thread's begin_shutdown.
void wait_for_shutdown(const SharedStateHandle& state, RuntimeCommandReceiver& commands) {
  for (;;) {
    if (auto cmd = commands.recv_for(std::chrono::milliseconds(200))) {
      if (cmd->is<RuntimeCommand::Shutdown>()) {
        begin_shutdown(state);
        // Test-only: an exit that never finishes, for the shutdown watchdog's end-to-end check.
        if (platform::get_env("OSTREL_TEST_HANG_AFTER_SHUTDOWN"))
          for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
        return;
      }
      log::debug(kTarget, "Command {} ignored: no run loop handles it in this build", cmd->name());
      continue;
    }
    if (state.with_read([](const SharedState& s) { return s.shutdown_requested; })) return;
  }
}

// Names, sizes and times of the folder's JSON files: a change means a profile may have come.
std::string profile_folder_signature(const std::filesystem::path& dir) {
  std::string sig;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::error_code e2;
    const auto size = it->file_size(e2);
    const auto time = it->last_write_time(e2).time_since_epoch().count();
    sig += it->path().filename().string() + ":" + std::to_string(size) + ":" + std::to_string(time) + ";";
  }
  return sig;
}

}  // namespace

expected<void, std::string> run_standalone_window_loop(StandaloneWindowInputs input) {
  input.services.safe_mode_on_gpu_failure = true;
  if (run_standalone_window(std::move(input)) != 0)
    return unexpected(std::string("the windowing system could not start"));
  return {};
}

expected<void, std::string> run_intuiface_offscreen_loop(SharedStateHandle state,
                                                         RuntimeCommandReceiver commands,
                                                         profile::RoomProfile, config::Config) {
  log::warn(kTarget, "Offscreen renderer is not available in this build; waiting for shutdown");
  wait_for_shutdown(state, commands);
  return {};
}

void run_safe_mode(SharedStateHandle, std::filesystem::path profiles_dir, bool) {
  // Without a window the operator's ways out of safe mode are a valid profile file (the caller
  // tries again as soon as one appears) and Ctrl+C / TERM, which close safe mode without a choice.
  log::warn(kTarget, "Safe mode window is not available in this build; waiting for a profile in {}",
            profiles_dir.string());
  std::string seen = profile_folder_signature(profiles_dir);
  for (;;) {
    if (stop_requested_by_signal()) {
      log::info(kTarget, "Exiting from safe mode");
      exit_process(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::string now = profile_folder_signature(profiles_dir);
    if (now == seen) continue;
    seen = std::move(now);
    if (!profile::load_profiles_dir(profiles_dir).empty()) return;
  }
}

}  // namespace ostrel::app
