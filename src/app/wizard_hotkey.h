// The focus-independent Ctrl+M: a thread that owns a system-wide hotkey and turns each press
// into a request to open the calibration wizard.
#pragma once
#include <stop_token>
#include <thread>

#include "runtime/runtime_command.h"

namespace ostrel::app {

// Body of the thread "global-wizard-hotkey". Registers Ctrl+M; on failure logs one WARN
// "Could not register global Ctrl+M wizard hotkey: {}" and returns. Otherwise sends one
// `RuntimeCommand::OpenCalibrationWizard` per press (a closed channel drops the press) until
// the window-system connection fails or `stop` is requested.
void run_wizard_hotkey(runtime::RuntimeCommandSender sender, std::stop_token stop = {});

// Starts that thread. The thread keeps running for the life of the process; the handle may be
// detached, or destroyed (which asks the thread to stop and waits for it).
std::jthread start_wizard_hotkey_thread(runtime::RuntimeCommandSender sender);

}  // namespace ostrel::app
