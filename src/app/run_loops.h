// The run loops that own the main thread once start-up is done: the standalone window loop,
// the Intuiface offscreen loop, and the safe-mode window that start-up visits when no room
// profile can be used. Each returns when its loop ends.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "app/runtime_command.h"
#include "app/shared_state.h"
#include "app/window_loop.h"
#include "config/config.h"
#include "profile/profile.h"
#include "util/expected.h"

namespace ostrel::app {

// Main thread only. Runs the projection window's event loop until it ends; the error is the
// windowing layer's.
expected<void, std::string> run_standalone_window_loop(StandaloneWindowInputs input);

// Main thread only. Runs the offscreen render loop of the Intuiface mode until shutdown.
expected<void, std::string> run_intuiface_offscreen_loop(SharedStateHandle state,
                                                         RuntimeCommandReceiver commands,
                                                         profile::RoomProfile profile, config::Config config);

// Main thread only. Shows the safe-mode window and returns once the operator chose or created
// a profile (recorded as the shared settings' last_profile_id or as a new profile file); may
// end the process itself (exit status 0 when the window is closed without a choice).
void run_safe_mode(SharedStateHandle state, std::filesystem::path profiles_dir, bool intuiface_mode);

}  // namespace ostrel::app
