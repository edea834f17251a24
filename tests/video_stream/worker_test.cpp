// The worker's handle and idle loop: seek coalescing, rate clamping, sends to an ended worker,
// seeks on an idle or failed worker, stop, and the end of the thread when the last handle goes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "diagnostics/diagnostics.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {
namespace {

std::vector<diagnostics::DiagnosticEvent> events_of(std::string_view component, std::string_view event) {
  std::vector<diagnostics::DiagnosticEvent> out;
  for (auto& e : diagnostics::diagnostics_snapshot().events)
    if (e.component == component && e.event == event) out.push_back(e);
  return out;
}

class Handle : public ::testing::Test {
 protected:
  void SetUp() override { diagnostics::reset_for_testing(); }
  void TearDown() override { diagnostics::reset_for_testing(); }
};

TEST_F(Handle, TenSeeksBeforeTheWorkerReadsAreOneCommandWithTheLastTarget) {
  auto [handle, rx] = make_video_worker_handle();
  for (int i = 1; i <= 10; ++i) send_video_command(handle, VideoCommand::Seek{static_cast<double>(i)});
  EXPECT_EQ(rx.pending(), 1u);
  EXPECT_EQ(take_pending_seek(handle.pending_seek), 10.0);
  EXPECT_EQ(take_pending_seek(handle.pending_seek), std::nullopt);
  const auto events = events_of("video.worker.handle", "seek_target_updated");
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0].details["queued_signal"], true);
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].details["queued_signal"], false);
}

TEST_F(Handle, SeekTargetsAndRatesAreCleanedBeforeTheyTravel) {
  struct SeekCase {
    double seconds;
    double stored;
    bool finite_event;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const SeekCase c :
       {SeekCase{-5.0, 0.0, true}, SeekCase{std::nan(""), 0.0, true}, SeekCase{inf, inf, false}}) {
    SCOPED_TRACE(c.seconds);
    diagnostics::reset_for_testing();
    auto [handle, rx] = make_video_worker_handle();
    send_video_command(handle, VideoCommand::Seek{c.seconds});
    EXPECT_EQ(take_pending_seek(handle.pending_seek), c.stored);
    const auto events = events_of("video.worker.handle", "seek_target_updated");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].details["target_seconds"].is_null(), !c.finite_event);
  }
  for (const auto& [asked, sent] : {std::pair{10.0f, 4.0f}, std::pair{0.1f, 0.25f}, std::pair{1.5f, 1.5f}}) {
    auto [handle, rx] = make_video_worker_handle();
    send_video_command(handle, VideoCommand::SetRate{asked});
    const auto cmd = rx.try_recv();
    ASSERT_TRUE(cmd && cmd->get_if<VideoCommand::SetRate>());
    EXPECT_EQ(cmd->get_if<VideoCommand::SetRate>()->speed, sent);
  }
}

TEST_F(Handle, ASendToAnEndedWorkerIsDroppedWithAnEvent) {
  auto [handle, rx] = make_video_worker_handle();
  { auto gone = std::move(rx); }
  send_video_command(handle, VideoCommand::Stop{});
  EXPECT_EQ(events_of("video.worker.handle", "control_send_failed").size(), 1u);
}

// A worker thread on the test's own handle, with a private temporary folder. Commands sent
// before finish() have all been handled once it returns: the worker reads the channel to its end.
class Worker : public Handle {
 protected:
  void start() {
    auto [handle, rx] = make_video_worker_handle();
    cells_ = handle;
    handle_ = handle;
    WorkerSetup setup{"/nonexistent/yt-dlp", "/nonexistent/ffmpeg", dir_ / "scratch"};
    thread_ = std::thread([rx = std::move(rx), setup, cells = cells_]() mutable {
      run_video_worker(std::move(rx), std::move(setup), std::move(cells));
    });
  }
  void finish() {
    handle_.reset();  // the last sender goes: the worker ends after the queued commands
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override {
    finish();
    Handle::TearDown();
  }
  StreamState state() const {
    return cells_.status.with_read([](const VideoStatus& s) { return s.state; });
  }

  test::TempDir dir_;
  WorkerCells cells_;
  std::optional<VideoWorkerHandle> handle_;
  std::thread thread_;
};

TEST_F(Worker, SeekOfAFailedOrEndedVideoWithoutASourceIsIgnoredAndStopMakesItIdle) {
  test::LogCapture log;
  start();
  send_video_command(*handle_, VideoCommand::Seek{3.0});
  finish();
  EXPECT_EQ(state(), StreamState::Idle);
  EXPECT_EQ(log.find("Ignoring seek while video worker is idle", log::Level::Warn).size(), 1u);

  start();
  // A failed video replays from the target only with a source to replay; without one it stays
  // failed and says so, so that nobody waits for a pass that never comes.
  set_stream_state(cells_.status, StreamState::Error);
  send_video_command(*handle_, VideoCommand::Seek{3.0});
  finish();
  EXPECT_EQ(state(), StreamState::Error);
  EXPECT_EQ(log.find("Ignoring seek of the failed video: no replayable source URL", log::Level::Warn).size(),
            1u);
  EXPECT_EQ(cells_.status.with_read([](const VideoStatus& s) { return s.error; }),
            "The failed video has no source to replay");
  // The scratch folder is the user's alone.
  const auto perms = std::filesystem::status(dir_ / "scratch").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // An ended video without a source to replay stays ended until Stop.
  start();
  cells_.status.with_write([](VideoStatus& s) { s.state = StreamState::Ended; });
  send_video_command(*handle_, VideoCommand::Seek{1.0});
  send_video_command(*handle_, VideoCommand::Pause{});  // ignored while nothing plays
  send_video_command(*handle_, VideoCommand::Stop{});
  finish();
  EXPECT_EQ(state(), StreamState::Idle);
  EXPECT_EQ(log.find("Ignoring seek after video ended: no replayable source URL", log::Level::Warn).size(),
            1u);
  EXPECT_EQ(events_of("video.worker", "command_stop").size(), 1u);
  EXPECT_EQ(events_of("video.worker", "channel_closed").size(), 3u);
}

}  // namespace
}  // namespace ostrel::video_stream
