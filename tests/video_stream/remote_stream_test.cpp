// Remote streams end to end on the worker: a fake yt-dlp answers with addresses of a loopback
// file server that serves small files made with the real ffmpeg (video only, audio only, flat),
// and copies the same video as its download. The disk-buffer slot on its own (start rule, stale
// and failed jobs, preload replacing the slot), the remote pass (resolve line, metadata, end,
// flat refusal, yt-dlp failure), its seek branches (copy not ready: resolve again; copy ready:
// the copy), the idle preload and a stream served from it, and the real yt-dlp against a
// loopback address.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/ip/host_name.hpp>

#include <thread>

#include "diagnostics/diagnostics.h"
#include "fakes/connection_trap.h"
#include "fakes/file_server.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "tool_args/tool_args.h"
#include "util/egress_proxy.h"
#include "util/http_client.h"
#include "video_stream/disk_buffer.h"
#include "video_stream/probe.h"
#include "video_stream/video_stream.h"
#include "video_stream/ytdlp.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fake_ytdlp_runs;
using testing::write_fake_ytdlp;

std::vector<diagnostics::DiagnosticEvent> events_of(std::string_view component) {
  std::vector<diagnostics::DiagnosticEvent> out;
  for (auto& e : diagnostics::diagnostics_snapshot().events)
    if (e.component == component) out.push_back(std::move(e));
  return out;
}

std::optional<diagnostics::DiagnosticEvent> find_event(std::string_view component, std::string_view name) {
  for (auto& e : events_of(component))
    if (e.event == name) return e;
  return std::nullopt;
}

VideoStatus status_of(const StatusCell& cell) {
  return cell.with_read([](const VideoStatus& s) { return s; });
}

class Slot : public ::testing::Test {
 protected:
  void SetUp() override {
    ytdlp_ = write_fake_ytdlp(dir_ / "fake");
    test::write_text(dir_ / "fake" / "download.mkv", "compressed video");
    fs::create_directories(dir_ / "scratch");
    diagnostics::reset_for_testing();
  }
  void TearDown() override { diagnostics::reset_for_testing(); }
  DiskBufferJob job(const std::string& url) {
    return DiskBufferJob{url, ytdlp_, dir_ / "scratch", "720p", "302", std::nullopt, "equirect", status_};
  }
  void gate_downloads() {
    test::write_text(dir_ / "fake" / "download.sh",
                     "while [ ! -e '" + (dir_ / "gate").string() + "' ]; do sleep 0.05; done\n");
  }
  void open_gate() { test::write_text(dir_ / "gate", ""); }
  bool settled() {
    return test::wait_until([&] { return !status_of(status_).temp_download_in_progress; }, 30s);
  }
  test::TempDir dir_;
  fs::path ytdlp_;
  StatusCell status_ = StatusCell::make();
  WorkerJobs jobs_;  // ended before the folder and the status go
};

TEST_F(Slot, ADownloadRunsOnceAndIsServedWhenReady) {
  gate_downloads();
  start_disk_buffer(jobs_, job("https://page/a"));
  start_disk_buffer(jobs_, job("https://page/a"));  // still downloading: nothing new
  EXPECT_FALSE(cached_disk_buffer_path(status_, "https://page/a"));
  test::LogCapture log;
  EXPECT_FALSE(seek_in_disk_buffer(status_, "https://page/a", std::nan("")));
  EXPECT_EQ(
      log.find("Compressed disk buffer not ready; ignoring seek to nans instead of blocking video worker",
               log::Level::Warn)
          .size(),
      1u);
  const auto missing = find_event("video.seek", "cached_temp_missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->details, (nlohmann::json{{"url", "https://page/a"}, {"target_seconds", nullptr}}));
  open_gate();
  ASSERT_TRUE(settled());
  const auto path = cached_disk_buffer_path(status_, "https://page/a");
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), dir_ / "scratch");
  EXPECT_EQ(test::read_text(*path), "compressed video");
  const VideoStatus s = status_of(status_);
  EXPECT_EQ(s.temp_file_size_bytes, 16u);
  EXPECT_EQ(s.preload_projection_hint, "equirect");
  EXPECT_EQ(fake_ytdlp_runs(dir_ / "fake", "download").size(), 1u);
  const auto ready = find_event("video.buffer", "download_ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->details["size_bytes"], 16);
  // Exact addresses only; a started copy that is there is not fetched again.
  EXPECT_FALSE(cached_disk_buffer_path(status_, "https://page/a/"));
  start_disk_buffer(jobs_, job("https://page/a"));
  EXPECT_EQ(status_of(status_).temp_file_path, path);

  // A vanished file is fetched again.
  fs::remove(*path);
  EXPECT_FALSE(cached_disk_buffer_path(status_, "https://page/a"));
  start_disk_buffer(jobs_, job("https://page/a"));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(cached_disk_buffer_path(status_, "https://page/a"));
  EXPECT_EQ(fake_ytdlp_runs(dir_ / "fake", "download").size(), 2u);
}

TEST_F(Slot, ANewAddressTakesTheSlotAndTheStaleJobDeletesOnlyItsOwnFile) {
  test::LogCapture log;
  start_disk_buffer(jobs_, job("https://page/a"));
  ASSERT_TRUE(settled());
  const auto a = cached_disk_buffer_path(status_, "https://page/a");
  ASSERT_TRUE(a);
  gate_downloads();
  start_disk_buffer(jobs_, job("https://page/b"));  // deletes the copy of a
  EXPECT_FALSE(fs::exists(*a));
  start_disk_buffer(jobs_, job("https://page/c"));  // b's job is stale from now on
  open_gate();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::wait_until([&] { return fake_ytdlp_runs(dir_ / "fake", "download").size() == 3u; }, 30s));
  const auto c = cached_disk_buffer_path(status_, "https://page/c");
  ASSERT_TRUE(c);
  // b's file went once its job saw the slot had moved on (and the job has ended); c's stays.
  ASSERT_TRUE(test::wait_until(
      [&] {
        return log.find("Discarded compressed disk buffer of https://page/b: a newer stream took its place")
                   .size() == 1;
      },
      30s));
  ASSERT_TRUE(test::wait_until(
      [&] {
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir_ / "scratch")) files += e.is_regular_file();
        return files == 1;
      },
      30s));
  EXPECT_TRUE(fs::exists(*c));
}

TEST_F(Slot, AFailedDownloadLeavesTheAddressWithoutACopy) {
  test::write_text(dir_ / "fake" / "download.sh", "echo 'HTTP Error 403' >&2; exit 1\n");
  test::LogCapture log;
  start_disk_buffer(jobs_, job("https://page/a"));
  ASSERT_TRUE(settled());
  const VideoStatus s = status_of(status_);
  EXPECT_EQ(s.temp_source_url, "https://page/a");
  EXPECT_EQ(s.temp_file_path, std::nullopt);
  EXPECT_FALSE(cached_disk_buffer_path(status_, "https://page/a"));
  ASSERT_TRUE(
      test::wait_until([&] { return find_event("video.buffer", "download_failed").has_value(); }, 10s));
  EXPECT_EQ(find_event("video.buffer", "download_failed")->details["error"],
            "yt-dlp download error: HTTP Error 403");
  EXPECT_EQ(
      log.find("Compressed disk buffer failed for https://page/a: yt-dlp download error: HTTP Error 403",
               log::Level::Warn)
          .size(),
      1u);
}

TEST_F(Slot, APreloadTakesTheSlotAndDeletesTheCopyItReplaces) {
  const fs::path old = dir_ / "scratch" / "old.mkv";
  test::write_text(old, "old");
  status_.with_write([&](VideoStatus& s) {
    s.temp_file_path = old.string();
    s.temp_source_url = "https://page/old";
  });
  test::write_text(dir_ / "fake" / "resolve.sh", "echo 'no formats' >&2; exit 1\n");
  test::LogCapture log;
  // The fake page's name is pinned, so the address check looks nothing up.
  preload_on_worker(PreloadJob{
      ytdlp_, "https://page/new", "/nonexistent/ffmpeg", dir_ / "scratch", status_, {"page:443:127.0.0.1"}});
  EXPECT_EQ(
      log.find("Could not resolve format metadata for preload: https://page/new", log::Level::Warn).size(),
      1u);
  const VideoStatus s = status_of(status_);
  ASSERT_TRUE(s.temp_file_path);
  EXPECT_EQ(s.temp_source_url, "https://page/new");
  EXPECT_EQ(s.preload_format_note, std::nullopt);
  EXPECT_EQ(s.preload_projection_hint, std::nullopt);
  EXPECT_EQ(s.temp_file_size_bytes, 16u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(log.find(fmt::format("Preloaded video to: {} (16 bytes, format_note=None, format_id=None, "
                                 "stereo_layout=None, projection_hint=None)",
                                 *s.temp_file_path))
                .size(),
            1u);
}

// ---- The remote pass with the real ffmpeg ---------------------------------------------------------

class RemoteStream : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = testing::find_ffmpeg_with_ffprobe();
    if (!ffmpeg) GTEST_SKIP() << testing::kNoFfmpegReason;
    ffmpeg_ = *ffmpeg;
    ytdlp_ = write_fake_ytdlp(dir_ / "fake");
    diagnostics::reset_for_testing();
  }
  void TearDown() override { diagnostics::reset_for_testing(); }

  // An equirectangular video-only file of `seconds` at 30 fps served as /video.mkv, its sound
  // as /audio.m4a, and the video as the fake's download.
  bool serve_equirect(double seconds) {
    const fs::path video = dir_ / "video.mkv";
    if (!testing::make_video(ffmpeg_, fmt::format("testsrc2=d={}:r=30:s=640x320", seconds), "", video))
      return false;
    if (!testing::mark_mkv_projection(video, 1)) {
      skip_reason_ = "mkvpropedit is not installed (Debian package mkvtoolnix)";
      return false;
    }
    serve_file("/video.mkv", video, "video/x-matroska");
    const fs::path audio = dir_ / "audio.m4a";
    auto made = platform::run_process(ffmpeg_.string(),
                                      {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                       fmt::format("sine=d={}", seconds), "-c:a", "aac", audio.string()});
    if (!made || !made->success()) return false;
    serve_file("/audio.m4a", audio, "audio/mp4");
    fs::copy_file(video, dir_ / "fake" / "download.mkv", fs::copy_options::overwrite_existing);
    return true;
  }
  void serve_file(const std::string& path, const fs::path& file, const std::string& type) {
    server_.serve(path, test::read_text(file), {.content_type = type, .ranges = true});
  }
  void answer(const std::string& resolve_json, const std::string& meta_json) {
    test::write_text(dir_ / "fake" / "resolve.json", resolve_json);
    test::write_text(dir_ / "fake" / "meta.json", meta_json);
  }
  std::string two_formats() const {
    return nlohmann::json{
        {"requested_formats",
         {{{"url", server_.url("/video.mkv")}, {"format_id", "302"}, {"format_note", "720p"}},
          {{"url", server_.url("/audio.m4a")}, {"format_id", "140"}}}}}
        .dump();
  }
  // The pages are this test's own names, pinned to the loopback file server (which also lets
  // the media addresses on it through the local-address check).
  WorkerSetup setup() const {
    WorkerSetup out{ytdlp_, ffmpeg_, dir_ / "scratch"};
    out.resolve_overrides = overrides_;
    return out;
  }

  // Runs the worker on the commands until every pass has ended.
  WorkerCells play(const std::vector<VideoCommand>& commands) {
    auto [handle, rx] = make_video_worker_handle();
    WorkerCells cells = handle;
    for (const auto& c : commands) send_video_command(handle, c);
    { auto gone = std::move(handle); }
    run_video_worker(std::move(rx), setup(), cells);
    return cells;
  }

  test::TempDir dir_;
  test::FileServer server_;
  std::vector<std::string> overrides_ = {"watch.example:443:127.0.0.1"};
  fs::path ffmpeg_, ytdlp_;
  std::string skip_reason_;
};

#define SERVE_OR_SKIP(seconds)                               \
  do {                                                       \
    const bool served = serve_equirect(seconds);             \
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_; \
    ASSERT_TRUE(served);                                     \
  } while (false)

TEST_F(RemoteStream, SeparateVideoAndSoundPlayToTheEndBesideTheDiskCopy) {
  SERVE_OR_SKIP(3);
  answer(two_formats(), R"({"title":"Reef dive","duration":3,"is_live":false})");
  const auto saved_output = platform::get_env("OSTREL_AUDIO_OUTPUT");
  ASSERT_TRUE(platform::set_env("OSTREL_AUDIO_OUTPUT", "null"));
  test::LogCapture log;
  const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/v?v=reef"}});
  if (saved_output)
    (void)platform::set_env("OSTREL_AUDIO_OUTPUT", *saved_output);
  else
    platform::unset_env("OSTREL_AUDIO_OUTPUT");

  EXPECT_EQ(log.find(fmt::format("Stream URL resolved ({}…) + audio [format_note: Some(\"720p\"), format_id: "
                                 "\"302\", stereo_layout: None]",
                                 server_.url("/video.mkv")))
                .size(),
            1u);
  EXPECT_EQ(
      log.find("Projection classified as Equirect (640x320, format_note=Some(\"720p\"), stereo_layout=None, "
               "side_data=Some(\"equirectangular\"), stereo3d=None)")
          .size(),
      1u);
  EXPECT_EQ(log.find("Equirectangular 360 video (640x320) — decode as 640x320").size(), 1u);
  EXPECT_EQ(log.find("Stream ffmpeg filter for Equirect: <none>").size(), 1u);
  const auto ended = log.containing("Stream ended (");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].starts_with("Stream ended (90 frames")) << ended[0];
  VideoStatus s = status_of(cells.status);
  EXPECT_EQ(s.state, StreamState::Ended);
  EXPECT_EQ(s.error, std::nullopt);
  EXPECT_EQ(s.webpage_url, "https://watch.example/v?v=reef");
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.local_file_path, std::nullopt);
  // The sound came from the separate address, played into the silent output.
  EXPECT_TRUE(s.audio_available);
  EXPECT_EQ(log.containing("Audio pipeline started").size(), 1u);
  EXPECT_GE(server_.hits("/video.mkv"), 3);  // two probes and the decoder

  // The metadata and the copy arrive on their own threads.
  ASSERT_TRUE(test::wait_until([&] { return status_of(cells.status).title.has_value(); }, 30s));
  ASSERT_TRUE(test::wait_until([&] { return status_of(cells.status).temp_file_path.has_value(); }, 30s));
  s = status_of(cells.status);
  EXPECT_EQ(s.title, "Reef dive");
  EXPECT_EQ(s.duration_secs, 3.0);
  EXPECT_EQ(s.temp_source_url, "https://watch.example/v?v=reef");
  EXPECT_EQ(s.preload_projection_hint, "equirect");
  EXPECT_TRUE(fs::path(*s.temp_file_path).filename().string().starts_with("vreef-"));
  const auto start = find_event("video.buffer", "download_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->details["format_id"], "302");
}

TEST_F(RemoteStream, AFlatVideoIsRefusedAndAYtdlpFailureIsReported) {
  const fs::path flat = dir_ / "flat.mkv";
  ASSERT_TRUE(testing::make_video(ffmpeg_, "testsrc2=d=2:r=30:s=640x360", "", flat));
  serve_file("/flat.mkv", flat, "video/x-matroska");
  fs::copy_file(flat, dir_ / "fake" / "download.mkv");
  answer(nlohmann::json{{"url", server_.url("/flat.mkv")}, {"format_id", "22"}}.dump(), "{}");
  {
    test::LogCapture log;
    const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/flat"}});
    const VideoStatus s = status_of(cells.status);
    EXPECT_EQ(s.state, StreamState::Error);
    EXPECT_EQ(s.error, "MISSING_SPHERICAL_METADATA: video is not recognized as 360/spherical");
    EXPECT_EQ(log.find("Video worker: MISSING_SPHERICAL_METADATA: video is not recognized as 360/spherical",
                       log::Level::Error)
                  .size(),
              1u);
    // The copy is fetched all the same.
    EXPECT_TRUE(find_event("video.buffer", "download_start"));
    ASSERT_TRUE(test::wait_until([&] { return status_of(cells.status).temp_file_path.has_value(); }, 30s));
  }
  test::write_text(dir_ / "fake" / "resolve.sh", "echo boom >&2; exit 1\n");
  test::LogCapture log;
  const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/gone"}});
  EXPECT_EQ(log.find("yt-dlp error: boom", log::Level::Error).size(), 1u);
  const VideoStatus s = status_of(cells.status);
  EXPECT_EQ(s.state, StreamState::Error);
  EXPECT_EQ(s.error, "yt-dlp failed to resolve stream");
}

// A server that goes away mid-way fails the stream with the decoder's reason instead of ending
// it, and an address nobody answers is reported as such, not as a flat video.
TEST_F(RemoteStream, ACutOrUnreachableStreamFailsAsSuch) {
  SERVE_OR_SKIP(4);
  // A file as ffmpeg writes it (its tracks at the start), its second half never sent; the note
  // says that it is 360.
  const fs::path plain = dir_ / "plain.mkv";
  ASSERT_TRUE(testing::make_video(ffmpeg_, "testsrc2=d=4:r=30:s=640x320", "", plain));
  const std::string whole = test::read_text(plain);
  server_.serve("/cut.mkv", whole.substr(0, whole.size() / 2),
                {.content_type = "video/x-matroska", .announced_length = whole.size()});
  answer(
      nlohmann::json{{"url", server_.url("/cut.mkv")}, {"format_id", "302"}, {"format_note", "equi"}}.dump(),
      R"({"title":"Cut","duration":4,"is_live":false})");
  {
    const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/cut"}});
    const VideoStatus s = status_of(cells.status);
    EXPECT_EQ(s.state, StreamState::Error);
    ASSERT_TRUE(s.error);
    EXPECT_TRUE(s.error->starts_with("Video stream interrupted at ")) << *s.error;
    EXPECT_NE(s.error->find(" of 4.0 s: "), std::string::npos) << *s.error;
    EXPECT_EQ(s.error->find("Last message repeated"), std::string::npos) << *s.error;
  }
  answer(nlohmann::json{{"url", fmt::format("http://127.0.0.1:{}/gone.mkv", test::free_tcp_port())},
                        {"format_id", "302"}}
             .dump(),
         "{}");
  const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/gone"}});
  const VideoStatus s = status_of(cells.status);
  EXPECT_EQ(s.state, StreamState::Error);
  ASSERT_TRUE(s.error);
  EXPECT_TRUE(s.error->starts_with("Video stream could not be reached or read: ffprobe failed ("))
      << *s.error;
}

// The disk copy belongs to the worker that started it: once the worker has ended and the last
// copy of its cells is gone, the copy's yt-dlp is ended and reaped, and what it had written is
// removed, rather than running on into a status, a folder and a log that are gone.
TEST_F(RemoteStream, TheDiskCopyEndsWithTheWorkerThatStartedIt) {
  SERVE_OR_SKIP(1);
  answer(two_formats(), R"({"title":"Short","duration":1,"is_live":false})");
  const fs::path pid_file = dir_ / "download.pid";
  test::write_text(dir_ / "fake" / "download.sh",
                   "part=\"$(printf '%s' \"$out\" | sed 's/%(ext)s/mkv/').part\"; echo partial > \"$part\"\n"
                   "echo $$ > '" +
                       pid_file.string() +
                       "'\n"
                       "while [ ! -e '" +
                       (dir_ / "gate").string() + "' ]; do sleep 0.05; done\n");
  test::LogCapture log;
  {
    const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/v?v=short"}});
    EXPECT_EQ(status_of(cells.status).state, StreamState::Ended);
    ASSERT_TRUE(test::wait_until([&] { return !test::read_text(pid_file).empty(); }, 30s));
    EXPECT_TRUE(status_of(cells.status).temp_download_in_progress);
  }
  const int pid = std::stoi(test::read_text(pid_file));
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << "yt-dlp " << pid << " still runs";
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ / "scratch")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_EQ(
      log.find("Compressed disk buffer of https://watch.example/v?v=short stopped with its video worker")
          .size(),
      1u);
  test::write_text(dir_ / "gate", "");  // a fake left running by a fault still ends
}

TEST_F(RemoteStream, SeeksResolveAgainUntilTheCopyIsReadyThenPlayTheCopy) {
  SERVE_OR_SKIP(20);
  answer(two_formats(), R"({"title":"Long"})");
  test::write_text(dir_ / "fake" / "download.sh",
                   "while [ ! -e '" + (dir_ / "gate").string() + "' ]; do sleep 0.05; done\n");
  test::LogCapture log;
  VideoWorkerHandle handle = spawn_video_worker(setup());
  const std::string page = "https://watch.example/v?v=long";
  send_video_command(handle, VideoCommand::Stream{page});
  const auto playing = [&] { return status_of(handle.status).state == StreamState::Playing; };
  ASSERT_TRUE(test::wait_until(playing, 60s)) << status_of(handle.status).error.value_or("");

  // The copy is still downloading: the address is resolved again at the target.
  send_video_command(handle, VideoCommand::Seek{2.0});
  ASSERT_TRUE(test::wait_until(
      [&] { return find_event("video.seek", "local_smooth_seek_branch").has_value(); }, 30s));
  EXPECT_EQ(
      log.find("Compressed disk buffer not ready; ignoring seek to 2.00s instead of blocking video worker",
               log::Level::Warn)
          .size(),
      1u);
  EXPECT_EQ(log.find("Seeking remote stream to 2.00s via fresh stream resolve").size(), 1u);
  const auto resolve = find_event("video.seek", "stream_pass_redirect_remote_resolve");
  ASSERT_TRUE(resolve);
  EXPECT_EQ(resolve->details, (nlohmann::json{{"target_seconds", 2.0}, {"url", page}}));
  // The new pass plays once it has its first frame.
  ASSERT_TRUE(test::wait_until([&] { return log.containing("— playback started").size() == 2u; }, 60s));
  ASSERT_TRUE(test::wait_until(playing, 30s));
  EXPECT_GE(status_of(handle.status).position_secs, 2.0);
  EXPECT_EQ(status_of(handle.status).title, "Long");                 // kept by the continuation
  EXPECT_EQ(fake_ytdlp_runs(dir_ / "fake", "download").size(), 1u);  // the copy is not started twice

  // Once the copy is there a seek plays it from the target.
  test::write_text(dir_ / "gate", "");
  ASSERT_TRUE(
      test::wait_until([&] { return cached_disk_buffer_path(handle.status, page).has_value(); }, 30s));
  const std::string copy = *cached_disk_buffer_path(handle.status, page);
  send_video_command(handle, VideoCommand::Seek{4.0});
  ASSERT_TRUE(test::wait_until(
      [&] { return status_of(handle.status).local_file_path == std::optional<std::string>(copy); }, 30s));
  const auto cached = find_event("video.seek", "stream_pass_redirect_cached_temp");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->details, (nlohmann::json{{"target_seconds", 4.0}, {"temp_path", copy}}));
  bool local_at_4 = false;
  for (const auto& e : events_of("video.worker"))
    local_at_4 |=
        e.event == "pass_start_local" && e.details["url_or_path"] == copy && e.details["seek_offset"] == 4.0;
  EXPECT_TRUE(local_at_4);
  EXPECT_EQ(log.find("Seeking via cached compressed disk buffer: " + copy).size(), 1u);
  // A continuation: the video goes on playing from the target, under its page address.
  const VideoStatus s = status_of(handle.status);
  EXPECT_EQ(s.webpage_url, page);
  EXPECT_GE(s.position_secs, 4.0);
  EXPECT_EQ(s.title, "Long");

  send_video_command(handle, VideoCommand::Stop{});
  ASSERT_TRUE(test::wait_until([&] { return status_of(handle.status).state == StreamState::Idle; }, 30s));
}

TEST_F(RemoteStream, AnIdlePreloadServesTheLaterStream) {
  SERVE_OR_SKIP(2);
  answer(two_formats(), R"({"title":"Early dive"})");
  test::LogCapture log;
  const std::string page = "https://watch.example/v?v=early";
  const WorkerCells cells = play({VideoCommand::Preload{page}, VideoCommand::Stream{page}});
  // The copy plays under the stream's title, not under its own file name.
  EXPECT_TRUE(test::wait_until([&] { return status_of(cells.status).title == "Early dive"; }, 30s))
      << status_of(cells.status).title.value_or("(none)");
  const VideoStatus s = status_of(cells.status);
  ASSERT_TRUE(s.temp_file_path);
  EXPECT_EQ(
      log.find(fmt::format("Preloaded video to: {} ({} bytes, format_note=Some(\"720p\"), "
                           "format_id=Some(\"302\"), stereo_layout=None, projection_hint=Some(\"equirect\"))",
                           *s.temp_file_path, fs::file_size(*s.temp_file_path)))
          .size(),
      1u);
  EXPECT_EQ(log.find("Using cached compressed disk buffer for stream: " + *s.temp_file_path).size(), 1u);
  EXPECT_EQ(log.containing("Local stream ended (60 frames").size(), 1u);
  EXPECT_EQ(s.webpage_url, page);
  EXPECT_TRUE(find_event("video.worker", "command_preload"));
  const auto stream = find_event("video.worker", "command_stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->details["cached"], true);
}

// The real yt-dlp's generic extractor takes a direct media address on loopback: no network.
TEST_F(RemoteStream, TheRealYtdlpResolvesAndDownloadsALoopbackAddress) {
  auto ytdlp = testing::find_on_path("yt-dlp");
  if (!ytdlp) GTEST_SKIP() << "yt-dlp is not installed (Debian package yt-dlp)";
  ytdlp_ = *ytdlp;
  SERVE_OR_SKIP(2);
  test::LogCapture log;
  const std::string address = server_.url("/video.mkv");
  const WorkerCells cells = play({VideoCommand::Stream{address}});
  const auto ended = log.containing("Stream ended (");
  ASSERT_EQ(ended.size(), 1u) << status_of(cells.status).error.value_or("");
  EXPECT_TRUE(ended[0].starts_with("Stream ended (60 frames")) << ended[0];
  EXPECT_EQ(log.find(fmt::format("Stream URL resolved ({}…) [format_note", address)).size(), 1u);
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto s = status_of(cells.status);
        return !s.temp_download_in_progress && s.temp_source_url;
      },
      60s));
  const auto copy = cached_disk_buffer_path(cells.status, address);
  ASSERT_TRUE(copy) << ::testing::PrintToString(log.containing("Compressed disk buffer"));
  EXPECT_EQ(fs::file_size(*copy), fs::file_size(dir_ / "video.mkv"));
  ASSERT_TRUE(test::wait_until([&] { return status_of(cells.status).title.has_value(); }, 60s));
  EXPECT_EQ(status_of(cells.status).title, "video");
}

// Stream addresses get the local-address check of outside fetches before any tool runs: a page
// or media address on this machine or its link is refused, before yt-dlp for a page and before
// ffprobe and ffmpeg for what yt-dlp resolved; a test override lets its fake through.
TEST_F(RemoteStream, AddressesOnThisMachineAreRefusedUnlessATestOverridePinsThem) {
  SERVE_OR_SKIP(2);
  answer(nlohmann::json{{"url", server_.url("/video.mkv")}, {"format_id", "22"}}.dump(), "{}");
  const std::string refused = "Stream address refused: " + std::string(util::local_destination_refused);
  overrides_.clear();
  for (const std::string& address :
       {server_.url("/video.mkv"), std::string("http://[::1]:8080/v.mkv"), std::string("http://localhost/v"),
        std::string("http://[::ffff:127.0.0.1]/v"), std::string("http://0.0.0.0/v"),
        std::string("http://169.254.169.254/latest/meta-data/"), std::string("https://[fe80::1]/v"),
        "http://" + boost::asio::ip::host_name() + ":8080/v"}) {  // this machine's own name
    SCOPED_TRACE(address);
    test::LogCapture log;
    const WorkerCells cells = play({VideoCommand::Stream{address}});
    const VideoStatus s = status_of(cells.status);
    EXPECT_EQ(s.state, StreamState::Error);
    EXPECT_EQ(s.error, refused);
    EXPECT_EQ(log.find("Video worker: " + refused, log::Level::Error).size(), 1u);
  }
  EXPECT_TRUE(fake_ytdlp_runs(dir_ / "fake").empty());

  // A page outside whose stream yt-dlp finds on this machine: refused before ffprobe opens it.
  overrides_ = {"watch.example:443:192.0.2.7"};
  {
    const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/v?v=back"}});
    EXPECT_EQ(status_of(cells.status).error, refused);
  }
  EXPECT_EQ(fake_ytdlp_runs(dir_ / "fake", "resolve").size(), 1u);
  EXPECT_EQ(fake_ytdlp_runs(dir_ / "fake", "download").size(), 0u);
  EXPECT_EQ(server_.hits("/video.mkv"), 0);

  // With the test override, the same loopback address plays.
  overrides_ = {"fake.test:80:127.0.0.1"};
  test::LogCapture log;
  const WorkerCells cells = play({VideoCommand::Stream{server_.url("/video.mkv")}});
  const auto ended = log.containing("Stream ended (");
  ASSERT_EQ(ended.size(), 1u) << status_of(cells.status).error.value_or("");
  EXPECT_TRUE(ended[0].starts_with("Stream ended (60 frames")) << ended[0];
  EXPECT_EQ(status_of(cells.status).error, std::nullopt);
}

// Redirects followed inside the tools go through the egress filter like the first address: a
// page that yt-dlp fetches, a media address that ffprobe opens and a preload each answer with a
// redirect to this machine; every one ends with the refusal naming the trap, which sees nothing.
TEST_F(RemoteStream, RedirectsInsideTheToolsToThisMachineAreRefused) {
  SERVE_OR_SKIP(2);
  test::ConnectionTrap trap("127.0.0.2");
  const std::string refused = "Stream address refused: " + util::egress_refusal_text(trap.authority());
  server_.redirect("/hop.mkv", trap.url("/video.mkv"));
  server_.redirect("/page", trap.url("/page"));
  // The loopback file server is let through by a pin; the trap's address is not pinned.
  overrides_ = {"watch.example:443:127.0.0.1", fmt::format("media.test:{}:127.0.0.1", server_.port())};

  // ffprobe follows the resolved media address's redirect.
  answer(nlohmann::json{{"url", server_.url("/hop.mkv")}, {"format_id", "22"}}.dump(), "{}");
  {
    const WorkerCells cells = play({VideoCommand::Stream{"https://watch.example/v?v=hop"}});
    EXPECT_EQ(status_of(cells.status).error, refused);
  }
  EXPECT_GE(server_.hits("/hop.mkv"), 1);  // each probe asked once

  // The real yt-dlp follows the page's redirect, in a stream and in a preload.
  auto ytdlp = testing::find_on_path("yt-dlp");
  if (ytdlp) {
    ytdlp_ = *ytdlp;
    const std::string page = fmt::format("http://media.test:{}/page", server_.port());
    {
      const WorkerCells cells = play({VideoCommand::Stream{page}});
      EXPECT_EQ(status_of(cells.status).error, refused);
    }
    test::LogCapture log;
    preload_on_worker(PreloadJob{ytdlp_, page, ffmpeg_, dir_ / "scratch", StatusCell::make(), overrides_});
    EXPECT_EQ(
        log.find(fmt::format("Failed to preload video {}: {}", page, refused), log::Level::Error).size(), 1u);
    EXPECT_GE(server_.hits("/page"), 2);
  }
  EXPECT_EQ(trap.connections(), 0);
  if (!ytdlp) GTEST_SKIP() << "yt-dlp is not installed (Debian package yt-dlp): only the ffprobe hop ran";
}

// An https media address goes through the filter's CONNECT tunnel: ffprobe reads a pinned TLS
// fake through it, and a redirect of that server to this machine is refused like a plain one.
TEST_F(RemoteStream, HttpsAddressesAreOpenedThroughTheFiltersTunnel) {
  SERVE_OR_SKIP(1);
  test::FileServer tls(test::FileServerTls{{"cdn.test"}});
  tls.serve("/video.mkv", test::read_text(dir_ / "video.mkv"),
            {.content_type = "video/x-matroska", .ranges = true});
  test::ConnectionTrap trap("127.0.0.2");
  tls.redirect("/hop.mkv", trap.url("/video.mkv"));
  auto egress = open_stream_egress(tls.resolve_overrides());
  ASSERT_TRUE(egress) << egress.error();
  const tool_args::EgressRoute route(egress->proxy_url());
  const fs::path ffprobe = tool_args::ffprobe_path_for(ffmpeg_);
  const auto geometry = probe_stream_geometry(ffprobe, tls.url_at("cdn.test", "/video.mkv"));
  ASSERT_TRUE(geometry) << geometry.error();
  EXPECT_EQ(geometry->width, 640u);
  EXPECT_EQ(egress->first_refusal(), std::nullopt);
  (void)probe_stream_geometry(ffprobe, tls.url_at("cdn.test", "/hop.mkv"));
  EXPECT_EQ(egress->first_refusal(), trap.authority());
  EXPECT_EQ(trap.connections(), 0);
}

}  // namespace
}  // namespace ostrel::video_stream
