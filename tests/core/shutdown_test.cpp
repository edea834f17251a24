#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "app/shutdown.h"
#include "dxgi_bridge/dxgi_bridge.h"
#include "media_pipeline/media_pipeline.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "util/log.h"
#include "video_stream/video_stream.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {
namespace fs = std::filesystem;

TEST(BeginShutdown, MarksStateCancelsRunningJobsAndSaves) {
  test::TempDir tmp;
  std::atomic<int> watchdog_status{-1};
  set_watchdog_for_testing(std::chrono::milliseconds(20), [&](int s) { watchdog_status = s; });
  auto paths = config::DataPaths::from_data_dir(tmp.path());
  config::Config c;
  c.rest_port = 9000;
  auto state = runtime::make_shared_state(c, paths, config::RuntimeMode::Standalone);
  using media_pipeline::MediaJobStatus;
  state.with_write([](runtime::SharedState& s) {
    s.media_jobs.with_write([](auto& jobs) {
      for (auto st : {MediaJobStatus::Queued, MediaJobStatus::Downloading, MediaJobStatus::Transcoding,
                      MediaJobStatus::Complete, MediaJobStatus::Failed}) {
        jobs.push_back(media_pipeline::new_media_job("https://a.example/v"));
        jobs.back().status = st;
      }
    });
    s.shared_texture.with_write([](dxgi_bridge::SharedTextureInfo& t) { t.consumer_attached = true; });
  });
  begin_shutdown(state);
  state.with_read([](const runtime::SharedState& s) {
    EXPECT_EQ(s.state, runtime::RuntimeState::ShuttingDown);
    EXPECT_TRUE(s.shutdown_requested);
    s.shared_texture.with_read([](const dxgi_bridge::SharedTextureInfo& t) {
      EXPECT_FALSE(t.consumer_attached);
      EXPECT_EQ(t.state, dxgi_bridge::SharedTextureState::Lost);
    });
    s.media_jobs.with_read([](const auto& jobs) {
      std::vector<MediaJobStatus> got;
      for (auto& j : jobs) got.push_back(j.status);
      EXPECT_EQ(got, (std::vector<MediaJobStatus>{MediaJobStatus::Cancelled, MediaJobStatus::Cancelled,
                                                  MediaJobStatus::Cancelled, MediaJobStatus::Complete,
                                                  MediaJobStatus::Failed}));
    });
  });
  EXPECT_NE(test::read_text(paths.config_file).find("\"rest_port\": 9000"), std::string::npos);
  EXPECT_TRUE(test::wait_until([&] { return watchdog_status.load() == 1; }));
  set_watchdog_for_testing(kShutdownWatchdogDelay, {});
}

// The video worker's jobs (a disk copy's yt-dlp) end before shutdown goes on; a job the worker
// starts after that does not run at all.
TEST(BeginShutdown, EndsTheVideoWorkersJobs) {
  test::TempDir tmp;
  set_watchdog_for_testing(std::chrono::hours(1), [](int) {});
  auto state = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir(tmp.path()),
                                          config::RuntimeMode::Standalone);
  auto worker =
      std::make_shared<video_stream::VideoWorkerHandle>(video_stream::make_video_worker_handle().first);
  std::atomic<bool> ended{false}, late_ran{false};
  worker->jobs->start("video-buffer", [&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    ended = true;
  });
  state.with_write([&](runtime::SharedState& s) { s.video_worker = worker; });
  begin_shutdown(state);
  EXPECT_TRUE(ended.load());
  worker->jobs->start("video-preload", [&](std::stop_token) { late_ran = true; });
  EXPECT_EQ(worker->jobs->running(), 0u);
  EXPECT_FALSE(late_ran.load());
  set_watchdog_for_testing(kShutdownWatchdogDelay, {});
}

TEST(BeginShutdown, SaveFailureIsLoggedAndShutdownGoesOn) {
  test::TempDir tmp;
  set_watchdog_for_testing(std::chrono::hours(1), [](int) {});
  auto paths = config::DataPaths::from_data_dir(tmp.path());
  fs::create_directories(paths.config_file);  // a folder where the file should be
  auto state = runtime::make_shared_state(config::Config{}, paths, config::RuntimeMode::Standalone);
  std::vector<std::string> errors;
  log::set_console_enabled(false);
  log::set_capture([&](log::Level l, std::string_view, std::string_view m) {
    if (l == log::Level::Error) errors.emplace_back(m);
  });
  begin_shutdown(state);
  log::set_capture({});
  log::set_console_enabled(true);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to save config: ", 0), 0u);
  state.with_read([](const runtime::SharedState& s) { EXPECT_TRUE(s.shutdown_requested); });
  set_watchdog_for_testing(kShutdownWatchdogDelay, {});
}

}  // namespace
}  // namespace ostrel::app
