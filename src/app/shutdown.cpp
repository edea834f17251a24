#include "app/shutdown.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <thread>
#include "app/shown.h"

#include "app/log_target.h"
#include "dxgi_bridge/dxgi_bridge.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/gui_window.h"
#include "platform/instance_lock.h"
#include "platform/process_exit.h"
#include "util/log.h"
#include "video_stream/video_stream.h"

namespace ostrel::app {
namespace {

struct WatchdogSettings {
  std::mutex mutex;
  std::chrono::milliseconds delay = kShutdownWatchdogDelay;
  std::function<void(int)> exit_fn;
};

WatchdogSettings& watchdog_settings() {
  static WatchdogSettings* s = new WatchdogSettings();  // never destroyed: read at exit
  return *s;
}

}  // namespace

void run_shutdown_watchdog(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  log::error(kTarget, "Shutdown timeout (10s) — force exiting");
  std::function<void(int)> exit_fn;
  {
    std::lock_guard lk(watchdog_settings().mutex);
    exit_fn = watchdog_settings().exit_fn;
  }
  if (exit_fn) {
    exit_fn(1);
    return;
  }
  log::flush();
  platform::exit_now(1);
}

void begin_shutdown(const runtime::SharedStateHandle& state) {
  log::info(kTarget, "Shutting down...");
  std::chrono::milliseconds delay;
  {
    std::lock_guard lk(watchdog_settings().mutex);
    delay = watchdog_settings().delay;
  }
  // Plain thread, never joined: it only touches the logger and the process exit.
  std::thread([delay] { run_shutdown_watchdog(delay); }).detach();

  using Worker = std::shared_ptr<video_stream::VideoWorkerHandle>;
  const auto [runs, video_worker] = state.with_write([](runtime::SharedState& s) {
    set_runtime_state(s, runtime::RuntimeState::ShuttingDown);
    s.shutdown_requested = true;
    s.shared_texture.with_write([](dxgi_bridge::SharedTextureInfo& t) {
      t.consumer_attached = false;
      t.state = dxgi_bridge::SharedTextureState::Lost;
    });
    s.media_jobs.with_write([](std::vector<media_pipeline::MediaJob>& jobs) {
      for (auto& job : jobs)
        if (media_pipeline::is_active(job.status)) job.status = media_pipeline::MediaJobStatus::Cancelled;
    });
    // Saved under the lock, so API handlers wait for the save.
    if (auto saved = runtime::persist_config(s); !saved)
      log::error(kTarget, "Failed to save config: {}", saved.error());
    return std::pair<std::shared_ptr<media_pipeline::DownloadRuns>, Worker>{s.download_runs, s.video_worker};
  });
  // Every running yt-dlp ends with what it started and is reaped, and its job folder goes, before
  // the process does; a job in its merge finishes that first. So do the video worker's disk copy,
  // preload and metadata yt-dlp (their unfinished files removed). Bounded well inside the watchdog.
  runs->stop_all();
  const auto deadline = std::chrono::steady_clock::now() + kDownloadStopLimit;
  if (video_worker)
    if (const std::size_t left = video_worker->jobs->stop_all_within(kDownloadStopLimit); left > 0)
      log::warn(kTarget, "Shutdown: {} video job(s) still ending; leaving them", left);
  const auto rest =
      std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  if (!runs->wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(rest)))
    log::warn(kTarget, "Shutdown: {} download job(s) still ending; leaving them", runs->running());
}

[[noreturn]] void exit_process(int status) {
  platform::mark_instance_lock_clean_exit();
  log::flush();
  platform::exit_now(status);
}

void set_watchdog_for_testing(std::chrono::milliseconds delay, std::function<void(int)> exit_fn) {
  std::lock_guard lk(watchdog_settings().mutex);
  watchdog_settings().delay = delay;
  watchdog_settings().exit_fn = std::move(exit_fn);
}

}  // namespace ostrel::app
