// The one orderly way out: `begin_shutdown` marks the shared state as shutting down, cancels
// the running downloads, detaches the Intuiface consumer, saves the settings and arms a
// watchdog that ends the process with status 1 if the exit takes longer than 10 seconds.
#pragma once
#include <chrono>
#include <functional>

#include "runtime/shared_state.h"

namespace ostrel::app {

inline constexpr std::chrono::seconds kShutdownWatchdogDelay{10};
// How long shutdown waits for the download jobs it stopped to end.
inline constexpr std::chrono::seconds kDownloadStopLimit{5};

// Main thread (window loop, offscreen loop). Logs "Shutting down...", starts the watchdog,
// then under the write lock updates the state (active download jobs cancelled, `updated_at`
// kept) and saves the settings; then ends every running yt-dlp (download jobs and the video
// worker's jobs) and waits for them to end (at most kDownloadStopLimit in all). The caller then leaves its
// loop. A second call does it all again.
void begin_shutdown(const runtime::SharedStateHandle& state);

// Body of the unnamed watchdog thread: waits `delay`, logs "Shutdown timeout (10s) — force
// exiting" and ends the process with status 1.
void run_shutdown_watchdog(std::chrono::milliseconds delay);

// Ends the process in order after the run loop returned: notes the clean exit for the
// single-instance guard, flushes the logs and exits with `status` without running static
// destructors (the other threads are never joined).
[[noreturn]] void exit_process(int status);

// Test support: the watchdog's delay and the way it ends the process (the default exits).
void set_watchdog_for_testing(std::chrono::milliseconds delay, std::function<void(int)> exit_fn);

}  // namespace ostrel::app
