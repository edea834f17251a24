// Local file playback on the worker thread with the real ffmpeg and ffprobe, on small files made
// here: a whole 10 s file played to its end, the frame-rate cap and the seek restart seen
// through a wrapper around ffmpeg, a seek that starts its decoder without probing the file
// again, a decoder killed mid-play and the seek that plays the video again, a flat file refused,
// and a decoder that gives no picture.
#include <gtest/gtest.h>

#include <signal.h>
#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "diagnostics/diagnostics.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "tool_args/media_input.h"
#include "video_stream/local_playback.h"
#include "video_stream/video_stream.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;
using testing::make_video;
using testing::read_lines;
using testing::write_script;

class LocalPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = testing::find_ffmpeg_with_ffprobe();
    if (!ffmpeg) GTEST_SKIP() << testing::kNoFfmpegReason;
    ffmpeg_ = *ffmpeg;
    diagnostics::reset_for_testing();
  }
  void TearDown() override { diagnostics::reset_for_testing(); }

  void mark_projection(const fs::path& mkv, int type) {
    if (!testing::mark_mkv_projection(mkv, type))
      GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  }

  // Runs the worker on `commands` until it has handled them all and every pass has ended (the
  // last handle goes first, so the worker stops once it is idle again).
  WorkerCells play(const std::vector<VideoCommand>& commands, const fs::path& ffmpeg,
                   const std::function<void(const WorkerCells&)>& prepare = {}) {
    auto [handle, rx] = make_video_worker_handle();
    WorkerCells cells = handle;
    if (prepare) prepare(cells);
    for (const auto& c : commands) send_video_command(handle, c);
    { auto gone = std::move(handle); }
    run_video_worker(std::move(rx), WorkerSetup{"/nonexistent/yt-dlp", ffmpeg, dir_ / "scratch"}, cells);
    return cells;
  }

  // A 30 s equirect clip (the test is skipped where it cannot be marked as one).
  fs::path long_clip() {
    const fs::path file = dir_ / "long.mkv";
    EXPECT_TRUE(make_video(ffmpeg_, "testsrc2=d=30:r=30:s=320x160", "", file));
    mark_projection(file, 1);
    return file;
  }
  // Wrappers of ffprobe and ffmpeg in a folder of their own, each running its shell lines before
  // the real tool; the ffmpeg wrapper's path.
  fs::path wrap_tools(const std::string& before_ffprobe, const std::string& before_ffmpeg) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    write_script(bin / "ffprobe",
                 before_ffprobe + "exec '" + tool_args::ffprobe_path_for(ffmpeg_).string() + "' \"$@\"\n");
    return write_script(bin / "ffmpeg", before_ffmpeg + "exec '" + ffmpeg_.string() + "' \"$@\"\n");
  }
  // The worker on a thread of its own with `ffmpeg` (a wrapper beside the real one).
  std::thread start_worker(VideoCommandChannel::Receiver rx, const WorkerCells& cells,
                           const fs::path& ffmpeg) {
    return std::thread([rx = std::move(rx), cells, ffmpeg, this]() mutable {
      run_video_worker(std::move(rx), WorkerSetup{"/nonexistent/yt-dlp", ffmpeg, dir_ / "scratch"}, cells);
    });
  }
  // The first frame at the target presented (the status shows the target as soon as a seek's
  // pass starts).
  static bool presents_from(const WorkerCells& cells, double target) {
    return test::wait_until(
        [&] {
          return cells.frame_buffer.with_read([&](const std::vector<SharedFrame>& b) {
            return !b.empty() && b.back()->pts_secs >= target && b.back()->pts_secs < target + 2.0;
          });
        },
        std::chrono::seconds(60));
  }

  test::TempDir dir_;
  fs::path ffmpeg_;
};

TEST_F(LocalPlayback, TenSecondEquirectFilePlaysToItsEnd) {
  const fs::path file = dir_ / "equirect.mkv";
  ASSERT_TRUE(make_video(ffmpeg_, "testsrc2=d=10:r=30:s=640x320", "", file));
  mark_projection(file, 1);
  if (IsSkipped()) return;
  test::LogCapture log;
  const WorkerCells cells = play({VideoCommand::PlayLocal{file.string()}}, ffmpeg_);

  EXPECT_EQ(log.find("Buffer full (20 frames, ~666ms) — playback started").size(), 1u);
  // Every frame is decoded; a loaded machine may present a few late ones only as skipped, which
  // the line then counts ("Local stream ended (300 frames, 8 skipped (2.7%))").
  const auto ended = log.containing("Local stream ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0] == "Local stream ended (300 frames)" ||
              ended[0].starts_with("Local stream ended (300 frames, "))
      << ended[0];
  const VideoStatus s = cells.status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.state, StreamState::Ended);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_NEAR(s.position_secs, 299.0 / 30.0, 1e-6);
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 320u);
  EXPECT_EQ(s.fps, 30.0f);
  ASSERT_TRUE(s.duration_secs.has_value());
  EXPECT_NEAR(*s.duration_secs, 10.0, 0.1);
  EXPECT_EQ(s.title, "equirect");
  EXPECT_EQ(s.webpage_url, file.string());
  EXPECT_EQ(s.resolve_progress, 1.0f);
  // Nothing is left for the renderer after the end.
  EXPECT_EQ(cells.latest_frame.with_write([](const SharedFrame& f) { return f; }), nullptr);
  EXPECT_TRUE(cells.frame_buffer.with_read([](const auto& b) { return b.empty(); }));
  EXPECT_FALSE(cells.playback_clock.with_write([](const auto& c) { return c.has_value(); }));
}

TEST_F(LocalPlayback, FastFileIsCappedAndASeekRestartsTheDecoderAtTheTarget) {
  const fs::path file = dir_ / "fast.mkv";
  ASSERT_TRUE(make_video(ffmpeg_, "testsrc2=d=13.5:r=60000/1001:s=320x160", "", file));
  mark_projection(file, 1);
  if (IsSkipped()) return;
  // A wrapper beside the real ffprobe records every ffmpeg command line.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(tool_args::ffprobe_path_for(ffmpeg_), bin / "ffprobe");
  const fs::path args_log = dir_ / "ffmpeg-args";
  // One printf writes the whole record, so a decoder stopped while its wrapper starts leaves
  // either its full command line or nothing.
  const fs::path wrapper = write_script(bin / "ffmpeg", "printf '%s\\n' \"$@\" --- >> '" + args_log.string() +
                                                            "'\nexec '" + ffmpeg_.string() + "' \"$@\"\n");
  test::LogCapture log;
  const WorkerCells cells = play({VideoCommand::PlayLocal{file.string()}, VideoCommand::Seek{12.5}}, wrapper);

  // The seek arrives while the first pass buffers: its pass continues the same file with what the
  // first pass probed.
  EXPECT_EQ(
      log.find("Capping decoded local output from 59.94fps to 30.00fps to reduce raw frame bandwidth").size(),
      1u);
  // The decoder runs: the one that starts at 12.5 s seeks before its input.
  std::vector<std::vector<std::string>> runs(1);
  for (const auto& line : read_lines(args_log)) {
    if (line == "---")
      runs.emplace_back();
    else
      runs.back().push_back(line);
  }
  std::vector<std::vector<std::string>> decoders;
  for (const auto& r : runs)
    if (std::find(r.begin(), r.end(), "rawvideo") != r.end() &&
        std::find(r.begin(), r.end(), "-vcodec") != r.end())
      decoders.push_back(r);
  // The first decoder is ended as soon as the seek arrives, maybe before its wrapper wrote
  // anything; the last one starts at the target.
  ASSERT_GE(decoders.size(), 1u);
  const std::string threads = std::to_string(decoder_thread_count(std::thread::hardware_concurrency()));
  for (const auto& d : decoders) {
    EXPECT_EQ(std::count(d.begin(), d.end(), threads), 2) << "-threads twice";
    const auto r = std::find(d.begin(), d.end(), "-r");
    ASSERT_NE(r, d.end());
    EXPECT_EQ(*(r + 1), "30.000");
  }
  const auto& last = decoders.back();
  const auto ss = std::find(last.begin(), last.end(), "-ss");
  const auto in = std::find(last.begin(), last.end(), "-i");
  ASSERT_NE(ss, last.end());
  EXPECT_EQ(*(ss + 1), "12.500");
  EXPECT_LT(ss, in);
  if (decoders.size() == 2) {
    EXPECT_EQ(std::find(decoders[0].begin(), decoders[0].end(), "-ss"), decoders[0].end());
  }

  const VideoStatus s = cells.status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.state, StreamState::Ended);
  EXPECT_EQ(s.fps, 30.0f);
  // Frames step 1/30 s from the seek target.
  const double steps = (s.position_secs - 12.5) * 30.0;
  EXPECT_GT(steps, 1.0);
  EXPECT_NEAR(steps, std::round(steps), 1e-6);
  const auto seeks = [&] {
    std::size_t n = 0;
    for (const auto& e : diagnostics::diagnostics_snapshot().events)
      if (e.component == "video.seek" && e.event == "local_pass_seek_received") ++n;
    return n;
  }();
  EXPECT_EQ(seeks, 1u);
}

TEST_F(LocalPlayback, ASeekWhilePlayingDecodesAtOnceWithWhatTheFileWasProbedFor) {
  const fs::path file = long_clip();
  if (IsSkipped()) return;
  // Wrappers beside each other record every ffprobe run and every ffmpeg command line.
  const fs::path probes = dir_ / "ffprobe-runs";
  const fs::path args_log = dir_ / "ffmpeg-args";
  const fs::path wrapper = wrap_tools("printf 'run\\n' >> '" + probes.string() + "'\n",
                                      "printf '%s\\n' \"$@\" --- >> '" + args_log.string() + "'\n");
  const auto probe_runs = [&] { return fs::exists(probes) ? read_lines(probes).size() : 0u; };
  const auto decoder_starts_at = [&](const std::string& offset) {
    const auto lines = read_lines(args_log);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i] == "-ss" && lines[i + 1] == offset) return true;
    return false;
  };

  auto [handle, rx] = make_video_worker_handle();
  std::thread worker = start_worker(std::move(rx), handle, wrapper);
  const auto playing_from = [&](double target) { return presents_from(handle, target); };
  test::LogCapture log;
  send_video_command(handle, VideoCommand::PlayLocal{file.string()});
  ASSERT_TRUE(playing_from(0.2));
  const std::size_t first_pass_probes = probe_runs();
  EXPECT_GE(first_pass_probes, 3u);  // geometry, side data, duration

  // The same file at a new place: no probe runs before the decoder starts at the target, and the
  // status keeps what the first pass found.
  send_video_command(handle, VideoCommand::Seek{4.0});
  ASSERT_TRUE(playing_from(4.0));
  EXPECT_TRUE(decoder_starts_at("4.000"));
  EXPECT_EQ(probe_runs(), first_pass_probes);
  EXPECT_EQ(log.containing("Local video projection classified as").size(), 1u);
  VideoStatus s = handle.status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.width, 320u);
  EXPECT_EQ(s.fps, 30.0f);
  ASSERT_TRUE(s.duration_secs.has_value());
  EXPECT_NEAR(*s.duration_secs, 30.0, 0.1);

  // The file changed on disk since: it is probed again.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  send_video_command(handle, VideoCommand::Seek{8.0});
  ASSERT_TRUE(playing_from(8.0));
  EXPECT_TRUE(decoder_starts_at("8.000"));
  EXPECT_EQ(probe_runs(), 2 * first_pass_probes);
  EXPECT_EQ(log.containing("Local video projection classified as").size(), 2u);

  send_video_command(handle, VideoCommand::Stop{});
  { auto gone = std::move(handle); }
  worker.join();
}

TEST_F(LocalPlayback, FlatFileIsRefusedAndAnUndecodableOneNamesTheDecoderError) {
  const fs::path flat = dir_ / "flat.mp4";
  ASSERT_TRUE(make_video(ffmpeg_, "testsrc2=d=1:r=10:s=1920x1080", "", flat));
  WorkerCells cells = play({VideoCommand::PlayLocal{flat.string()}}, ffmpeg_);
  VideoStatus s = cells.status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.state, StreamState::Error);
  EXPECT_EQ(s.error, "MISSING_SPHERICAL_METADATA: local video is not recognized as 360/spherical");

  // A preloaded copy with a projection hint that is not a video at all: the decoder starts and
  // gives up, its own last message is the error, and the pass stays failed (not ended).
  const fs::path junk = dir_ / "copy.mp4";
  test::write_text(junk, "this is not a video\n");
  cells = play({VideoCommand::PlayLocal{junk.string()}}, ffmpeg_, [&](const WorkerCells& c) {
    c.status.with_write([&](VideoStatus& v) {
      v.temp_file_path = junk.string();
      v.temp_source_url = "https://example.org/watch";
      v.preload_projection_hint = "equirect";
    });
  });
  s = cells.status.with_read([](const VideoStatus& v) { return v; });
  EXPECT_EQ(s.state, StreamState::Error);
  ASSERT_TRUE(s.error.has_value());
  EXPECT_TRUE(s.error->starts_with("ffmpeg decode ended before first frame: ")) << *s.error;
  EXPECT_GT(s.error->size(), std::string("ffmpeg decode ended before first frame: ").size());
  EXPECT_EQ(s.webpage_url, "https://example.org/watch");
  EXPECT_TRUE(fs::exists(junk));  // the preloaded copy playing itself is kept
}

TEST_F(LocalPlayback, AKilledDecoderIsNamedByItsSignalAndASeekPlaysTheFailedVideoAgain) {
  const fs::path file = long_clip();
  if (IsSkipped()) return;
  // A wrapper beside the real ffprobe notes the process id of every video decoder it starts.
  const fs::path pids = dir_ / "decoder-pids";
  const fs::path wrapper = wrap_tools(
      "", "for a in \"$@\"; do [ \"$a\" = -vcodec ] && echo $$ >> '" + pids.string() + "'; done\n");

  auto [handle, rx] = make_video_worker_handle();
  std::thread worker = start_worker(std::move(rx), handle, wrapper);
  const auto playing_from = [&](double target) { return presents_from(handle, target); };
  const auto status = [&] { return handle.status.with_read([](const VideoStatus& v) { return v; }); };
  send_video_command(handle, VideoCommand::PlayLocal{file.string()});
  ASSERT_TRUE(playing_from(1.0));
  const auto started = read_lines(pids);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(::kill(std::stoi(started[0]), SIGKILL), 0);

  ASSERT_TRUE(
      test::wait_until([&] { return status().state == StreamState::Error; }, std::chrono::seconds(30)));
  const VideoStatus failed = status();
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_TRUE(failed.error->starts_with("Video stream interrupted at ")) << *failed.error;
  EXPECT_TRUE(failed.error->ends_with(" of 30.0 s: ffmpeg decoder ended by signal 9 (SIGKILL)"))
      << *failed.error;

  // A seek of the failed video starts a new decoder at the target.
  const double from = failed.position_secs;
  send_video_command(handle, VideoCommand::Seek{from});
  ASSERT_TRUE(playing_from(from));
  EXPECT_EQ(read_lines(pids).size(), 2u);
  EXPECT_NE(status().state, StreamState::Error);

  send_video_command(handle, VideoCommand::Stop{});
  { auto gone = std::move(handle); }
  worker.join();
}

TEST(LocalPlaybackRules, ThreadCountAndTitle) {
  for (const auto& [cpus, threads] : {std::pair{8u, 4u}, {4u, 2u}, {3u, 1u}, {2u, 1u}, {1u, 1u}, {0u, 2u}})
    EXPECT_EQ(decoder_thread_count(cpus), threads) << cpus;
  EXPECT_EQ(local_file_title("/media/Ocean Dive.final.mp4"), "Ocean Dive.final");
  EXPECT_EQ(local_file_title("/media/.hidden"), ".hidden");
  EXPECT_EQ(local_file_title("/media/.."), "..");
  EXPECT_EQ(local_file_title("/media/"), "");
}

}  // namespace
}  // namespace ostrel::video_stream
