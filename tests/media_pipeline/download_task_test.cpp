// The download job's task against a fake yt-dlp that records its arguments and pid and fails
// with a given standard error, sleeps with a child of its own, or leaves a clip: the attempts and
// their waits on the job clock, cancellation while yt-dlp runs and during a retry wait, and the
// end of a job without ffmpeg.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/shutdown.h"
#include "config/config.h"
#include "config/data_folder.h"
#include "fakes/connection_trap.h"
#include "fakes/file_server.h"
#include "media_pipeline/media_pipeline.h"
#include "runtime/download_job.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/proc_watch.h"
#include "support/temp_dir.h"
#include "tool_args/tool_args.h"
#include "util/egress_proxy.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using media_pipeline::MediaJob;
using media_pipeline::MediaJobStatus;
using namespace std::chrono_literals;

// Records every wait it is asked for; with `hold` a wait lasts until the job is stopped.
class TestClock final : public media_pipeline::JobClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool wait(std::condition_variable_any& woken, std::unique_lock<std::mutex>& lock,
            std::chrono::milliseconds delay, const std::function<bool()>& stop) override {
    {
      std::lock_guard g(mutex_);
      waits_.push_back(delay);
    }
    entered_.notify_all();
    if (hold) woken.wait(lock, stop);
    return stop();
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard g(mutex_);
    return waits_;
  }
  bool wait_for_waits(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock g(mutex_);
    return entered_.wait_for(g, limit, [&] { return waits_.size() >= n; });
  }
  bool hold = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable entered_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Waits for a condition that another process brings about (no notification reaches this one).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct TaskFixture {
  test::TempDir tmp;
  config::DataPaths paths = config::DataPaths::from_data_dir(tmp / "data");
  runtime::SharedStateHandle state;
  runtime::MediaJobList jobs = runtime::MediaJobList::make();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<media_pipeline::DownloadRuns> runs = std::make_shared<media_pipeline::DownloadRuns>(clock);
  fs::path bin = tmp / "bin";
  fs::path ytdlp;

  // The fake's behaviour comes from the file "mode" beside it: fail (the run's number in its
  // standard error, status 1), sleep (a progress line, then a child that sleeps), clip (the file
  // "clip.mp4" beside it left as "abc.mp4" in the job folder).
  TaskFixture() {
    EXPECT_TRUE(config::prepare_data_folder(paths));
    state = runtime::make_shared_state(config::Config{}, paths, config::RuntimeMode::Standalone);
    // The jobs and runs that the cancel route and shutdown reach.
    state.with_write([&](runtime::SharedState& s) {
      s.download_runs = runs;
      jobs = s.media_jobs;
    });
    fs::create_directories(bin);
    const std::string d = bin.string();
    ytdlp = video_stream::testing::write_script(
        bin / "yt-dlp", "echo $$ >> " + d +
                            "/pids\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> " +
                            d + "/calls; done\necho --- >> " + d +
                            "/calls\n"
                            "n=$(wc -l < " +
                            d +
                            "/pids); out=''; prev=''\n"
                            "for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; prev=\"$a\"; done\n"
                            "case $(cat " +
                            d +
                            "/mode) in\n"
                            "fail) echo \"ERROR: boom $n\" >&2; exit 1;;\n"
                            "sleep) echo 'ostrel-progress 50 100 NA'; sleep 60 & echo $! > " +
                            d +
                            "/child; wait;;\n"
                            "clip) cp " +
                            d +
                            "/clip.mp4 \"$(dirname \"$out\")/abc.mp4\";;\n"
                            // early: the file whole under its own name and its last progress
                            // line, then up to 10 s for a thumbnail to start before it ends.
                            "early) f=\"$(dirname \"$out\")/abc.mp4\"; echo clip > \"$f\"\n"
                            "  echo \"[download] Destination: $f\"; echo 'ostrel-progress 5 5 NA'\n"
                            "  i=0; while [ ! -e " +
                            d +
                            "/thumbnail-started ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                            "  [ -e " +
                            d + "/thumbnail-started ] && echo yes > " + d +
                            "/seen-while-running;;\n"
                            "esac\n");
  }
  ~TaskFixture() {
    runs->stop_all();
    EXPECT_TRUE(runs->wait_idle(10s));
  }
  void mode(const std::string& m) { test::write_text(bin / "mode", m); }

  MediaJob start(const std::string& quality = "best", const fs::path& base = {},
                 const std::string& url = "https://example.com/watch?v=abc",
                 std::vector<std::string> overrides = {}) {
    MediaJob job = media_pipeline::new_media_job(url);
    jobs.with_write([&](std::vector<MediaJob>& list) { list.push_back(job); });
    runtime::DownloadJobInput in;
    in.url = job.source_url;
    in.quality = quality;
    in.ytdlp = ytdlp;
    in.job_base_dir = base.empty() ? paths.downloads_dir : base;
    in.media_dir = paths.media_dir;
    in.jobs = jobs;
    in.state = state;
    in.resolve_overrides = std::move(overrides);
    runtime::spawn_download_job(job, in, runs);
    return job;
  }
  MediaJob get(const Uuid& id) const {
    return jobs.with_read([&](const std::vector<MediaJob>& list) {
      for (const MediaJob& j : list)
        if (j.id == id) return j;
      return MediaJob{};
    });
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> runs_seen(1);
    for (const std::string& line : video_stream::testing::read_lines(bin / "calls")) {
      if (line == "---")
        runs_seen.emplace_back();
      else
        runs_seen.back().push_back(line);
    }
    runs_seen.pop_back();
    return runs_seen;
  }
};

TEST(DownloadTask, FourFailedAttemptsWaitFiveFifteenFortyFiveSecondsAndFail) {
  TaskFixture f;
  f.mode("fail");
  test::LogCapture log;
  const MediaJob job = f.start();
  ASSERT_TRUE(f.runs->wait_idle(30s));

  const MediaJob done = f.get(job.id);
  EXPECT_EQ(done.status, MediaJobStatus::Failed);
  EXPECT_EQ(done.progress_percent, 0.0);
  EXPECT_EQ(done.error_message, "yt-dlp failed after 4 attempts: ERROR: boom 4\n");
  EXPECT_EQ(f.clock->waits(), (std::vector<std::chrono::milliseconds>{5s, 15s, 45s}));
  const auto warnings = log.find("Download attempt", log::Level::Warn);
  ASSERT_EQ(warnings.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(warnings[n - 1], fmt::format("Download attempt {}/4 failed for job {}: ERROR: boom {}\n", n,
                                           job.id.to_string(), n));
  }
  EXPECT_EQ(f.calls().size(), 4u);
  EXPECT_FALSE(fs::exists(f.paths.downloads_dir / job.id.to_string()));
}

TEST(DownloadTask, CancelWhileYtdlpRunsEndsItAndItsChildAndKeepsTheAttemptsProgress) {
  TaskFixture f;
  f.mode("sleep");
  test::LogCapture log;
  const MediaJob job = f.start("best", f.paths.media_dir / "downloads");
  const fs::path job_dir = f.paths.media_dir / "downloads" / job.id.to_string();
  ASSERT_TRUE(eventually([&] { return f.get(job.id).progress_percent > 0 && fs::exists(f.bin / "child"); }));
  const int ytdlp_pid = std::stoi(test::read_text(f.bin / "pids"));
  const int child_pid = std::stoi(test::read_text(f.bin / "child"));
  EXPECT_TRUE(fs::exists(job_dir));

  EXPECT_EQ(runtime::cancel_download_job(f.jobs, *f.runs, job.id), runtime::CancelResult::Cancelled);
  ASSERT_TRUE(f.runs->wait_idle(2s));
  EXPECT_TRUE(test::process_ended(ytdlp_pid));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(ytdlp_pid)));  // reaped, not left a zombie
  EXPECT_TRUE(test::wait_until_ended(child_pid, 2s));
  EXPECT_FALSE(fs::exists(job_dir));

  const MediaJob cancelled = f.get(job.id);
  EXPECT_EQ(cancelled.status, MediaJobStatus::Cancelled);
  EXPECT_DOUBLE_EQ(cancelled.progress_percent, 47.5);  // 95 x 50/100 in the first attempt
  EXPECT_EQ(cancelled.error_message, std::nullopt);
  EXPECT_EQ(log.find("Download cancelled during yt-dlp: job " + job.id.to_string()).size(), 1u);

  // A second cancel changes nothing.
  EXPECT_EQ(runtime::cancel_download_job(f.jobs, *f.runs, job.id), runtime::CancelResult::Unchanged);
  EXPECT_EQ(f.get(job.id).updated_at, cancelled.updated_at);
  EXPECT_EQ(runtime::cancel_download_job(f.jobs, *f.runs, Uuid::new_v4()), runtime::CancelResult::NotFound);
}

TEST(DownloadTask, ShutdownEndsEveryRunningYtdlpBeforeTheProcessGoes) {
  TaskFixture f;
  f.mode("sleep");
  app::set_watchdog_for_testing(1h, [](int) {});
  const MediaJob first = f.start();
  const MediaJob second = f.start();
  ASSERT_TRUE(eventually([&] { return video_stream::testing::read_lines(f.bin / "pids").size() == 2; }));
  ASSERT_TRUE(eventually(
      [&] { return f.get(first.id).progress_percent > 0 && f.get(second.id).progress_percent > 0; }));
  std::vector<int> pids;
  for (const std::string& line : video_stream::testing::read_lines(f.bin / "pids"))
    pids.push_back(std::stoi(line));
  const MediaJob before = f.get(first.id);

  app::begin_shutdown(f.state);
  // begin_shutdown returns once the jobs have ended: yt-dlp reaped, the folders gone.
  EXPECT_EQ(f.runs->running(), 0u);
  for (int pid : pids) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
  EXPECT_TRUE(fs::is_empty(f.paths.downloads_dir));
  const MediaJob after = f.get(first.id);
  EXPECT_EQ(after.status, MediaJobStatus::Cancelled);
  EXPECT_EQ(after.updated_at, before.updated_at);  // shutdown cancels without a new time
  EXPECT_EQ(f.get(second.id).status, MediaJobStatus::Cancelled);
  app::set_watchdog_for_testing(app::kShutdownWatchdogDelay, {});
}

TEST(DownloadTask, CancelDuringARetryWaitStartsNoFurtherRun) {
  TaskFixture f;
  f.mode("fail");
  f.clock->hold = true;
  test::LogCapture log;
  const MediaJob job = f.start();
  ASSERT_TRUE(f.clock->wait_for_waits(1, 10s));
  EXPECT_EQ(f.get(job.id).status, MediaJobStatus::Downloading);

  EXPECT_EQ(runtime::cancel_download_job(f.jobs, *f.runs, job.id), runtime::CancelResult::Cancelled);
  ASSERT_TRUE(f.runs->wait_idle(2s));
  EXPECT_EQ(f.calls().size(), 1u);
  EXPECT_EQ(f.get(job.id).status, MediaJobStatus::Cancelled);
  EXPECT_EQ(log.find("Download cancelled: job " + job.id.to_string()).size(), 1u);
  EXPECT_FALSE(fs::exists(f.paths.downloads_dir / job.id.to_string()));
}

TEST(DownloadTask, TheCommandLineCarriesTheSelectorAndAMissingFfmpegFailsTheJob) {
  TaskFixture f;
  f.mode("clip");
  test::write_text(f.bin / "clip.mp4", "not really a clip");
  const MediaJob job = f.start("4k");
  ASSERT_TRUE(f.runs->wait_idle(10s));

  const auto calls = f.calls();
  ASSERT_EQ(calls.size(), 1u);
  const fs::path job_dir = f.paths.downloads_dir / job.id.to_string();
  const std::vector<std::string>& args = calls[0];
  ASSERT_EQ(args.size(), 17u);
  EXPECT_EQ(args[0], "--proxy");
  EXPECT_TRUE(args[1].starts_with("http://127.0.0.1:")) << args[1];
  EXPECT_EQ(
      std::vector<std::string>(args.begin() + 2, args.begin() + 12),
      (std::vector<std::string>{
          "--format", tool_args::proxied_formats_only("bestvideo[height<=2160]+bestaudio/best[height<=2160]"),
          "--output", (job_dir / "%(id)s.%(ext)s").string(), "--no-playlist", "--merge-output-format", "mp4",
          "--user-agent", "", "-k"}));
  EXPECT_EQ(args[15], "--");
  EXPECT_EQ(args[16], "https://example.com/watch?v=abc");

  const MediaJob failed = f.get(job.id);
  EXPECT_EQ(failed.status, MediaJobStatus::Failed);
  EXPECT_EQ(failed.error_message, "FFMPEG_NOT_FOUND");
  EXPECT_FALSE(fs::exists(job_dir));
}

// A file yt-dlp has finished is worked on while yt-dlp still runs: its stream kind is asked once
// (the merge's pick takes that answer) and its thumbnail, started then, becomes the item's.
TEST(DownloadTask, AFinishedFileIsProbedAndThumbnailedWhileYtdlpStillRuns) {
  TaskFixture f;
  f.mode("early");
  const std::string d = f.bin.string();
  // ffprobe gives a 2:1 picture marked 360 for any file and notes each one; ffmpeg notes each
  // run, marks a thumbnail's start and writes its last argument.
  video_stream::testing::write_script(
      f.bin / "ffprobe",
      "for a; do f=$a; done\necho \"$f\" >> " + d +
          "/probed\n"
          "echo '{\"streams\":[{\"codec_type\":\"video\",\"codec_name\":\"h264\",\"width\":512,"
          "\"height\":256,\"tags\":{\"title\":\"360\"}}],\"format\":{\"duration\":\"1.0\"}}'\n");
  const fs::path ffmpeg = video_stream::testing::write_script(
      f.bin / "ffmpeg", "for a; do f=$a; done\necho \"$*\" >> " + d +
                            "/ffmpeg-runs\n"
                            "case \"$*\" in *-vframes*) : > " +
                            d + "/thumbnail-started;; esac\necho x > \"$f\"\n");
  f.state.with_write([&](runtime::SharedState& s) { s.tools.ffmpeg = ffmpeg; });
  const MediaJob job = f.start();
  ASSERT_TRUE(f.runs->wait_idle(30s));

  const MediaJob done = f.get(job.id);
  ASSERT_EQ(done.status, MediaJobStatus::Complete) << done.error_message.value_or("");
  EXPECT_TRUE(fs::exists(f.bin / "seen-while-running"));
  const fs::path file = f.paths.downloads_dir / job.id.to_string() / "abc.mp4";
  const auto probed = video_stream::testing::read_lines(f.bin / "probed");
  EXPECT_EQ(std::count(probed.begin(), probed.end(), file.string()), 1) << ::testing::PrintToString(probed);
  const auto runs = video_stream::testing::read_lines(f.bin / "ffmpeg-runs");
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(),
                          [](const std::string& r) { return r.find("-vframes") != std::string::npos; }),
            1);
  const auto library = f.state.with_read([](const runtime::SharedState& s) { return s.library; });
  ASSERT_EQ(library.size(), 1u);
  ASSERT_TRUE(library[0].thumbnail_path);
  EXPECT_EQ(fs::path(*library[0].thumbnail_path).parent_path(), f.paths.thumbnails_dir);
  EXPECT_TRUE(fs::exists(*library[0].thumbnail_path));
}

TEST(DownloadTask, AProgramThatCannotStartFailsEveryAttemptAsASpawnError) {
  TaskFixture f;
  f.ytdlp = f.bin / "missing-yt-dlp";
  test::LogCapture log;
  const MediaJob job = f.start();
  ASSERT_TRUE(f.runs->wait_idle(10s));
  EXPECT_EQ(f.get(job.id).error_message,
            "yt-dlp spawn error after 4 attempts: No such file or directory (os error 2)");
  EXPECT_EQ(
      log.find("Download attempt 3/4 spawn error for job " + job.id.to_string(), log::Level::Warn).size(),
      1u);
}

// The real yt-dlp downloads through the egress filter: a private page (a test name pinned to the
// loopback fake) that answers with a redirect to this machine fails the job at once with the
// refusal, and the trap there sees no connection.
TEST(DownloadTask, ARedirectToThisMachineFailsTheJobWithTheRefusal) {
  const auto ytdlp = video_stream::testing::find_on_path("yt-dlp");
  if (!ytdlp) GTEST_SKIP() << "yt-dlp is not installed (Debian package yt-dlp)";
  TaskFixture f;
  f.ytdlp = *ytdlp;
  test::ConnectionTrap trap("127.0.0.2");
  test::FileServer page;
  page.redirect("/watch", trap.url("/video.mp4"));
  const std::string host = fmt::format("media.test:{}", page.port());
  const MediaJob job = f.start("best", {}, "http://" + host + "/watch", {host + ":127.0.0.1"});
  ASSERT_TRUE(f.runs->wait_idle(60s));
  const MediaJob done = f.get(job.id);
  EXPECT_EQ(done.status, MediaJobStatus::Failed);
  EXPECT_EQ(done.error_message, "Download address refused: " + util::egress_refusal_text(trap.authority()));
  EXPECT_EQ(page.hits("/watch"), 1);
  EXPECT_EQ(trap.connections(), 0);
  EXPECT_TRUE(f.clock->waits().empty());  // no further attempt
}

}  // namespace
}  // namespace ostrel
