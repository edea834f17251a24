// The run loops that own the main thread once start-up is done: the standalone window loop,
// and the Intuiface offscreen loop. Each returns when its loop ends.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "app/window_loop.h"
#include "config/config.h"
#include "profile/profile.h"
#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"
#include "util/expected.h"

namespace ostrel::app {

// Main thread only. Runs the projection window's event loop until it ends; the error is the
// windowing layer's.
expected<void, std::string> run_standalone_window_loop(StandaloneWindowInputs input);

// Main thread only. Runs the offscreen render loop of the Intuiface mode until shutdown.
expected<void, std::string> run_intuiface_offscreen_loop(runtime::SharedStateHandle state,
                                                         runtime::RuntimeCommandReceiver commands,
                                                         profile::RoomProfile profile, config::Config config);

}  // namespace ostrel::app
