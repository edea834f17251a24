// The operator's stop request from outside (Ctrl+C in a terminal, a service manager's TERM):
// the signals are blocked in every thread and taken by one waiting thread instead, so they
// never interrupt other work.
#pragma once
#include <string>

namespace ostrel::platform {

// Blocks the interrupt and terminate signals for the calling thread and every thread it starts
// afterwards, and ignores broken-pipe signals. Call at the top of main, before any thread.
void block_shutdown_signals();

// Waits until an interrupt or terminate signal arrives; returns its name ("SIGINT", "SIGTERM").
std::string wait_for_shutdown_signal();

}  // namespace ostrel::platform
