// The process-wide request to stop that comes from outside the run loop (Ctrl+C or TERM, the
// control API's shutdown), for the windows that have no command channel to listen to.
#pragma once

namespace ostrel::runtime {

// The operator asked from outside the loop to stop: Ctrl+C or TERM, or the control API's
// shutdown. Called from any thread, beside the shutdown command sent to the loop. Safe mode and
// the wizard it opened have no command channel to listen to: this closes their windows (and
// any dialog window asked for later), and safe mode then shuts the program down.
void note_stop_requested();
bool stop_requested();

}  // namespace ostrel::runtime
