// The real program streaming remote videos: a fake yt-dlp in the data folder's tools folder
// answers with addresses of a loopback file server that serves files made with the real ffmpeg.
// A page with separate video and sound passes resolving, buffering and playing and gets its title
// and length; seeks are refused until the disk copy in the per-user scratch folder is ready and
// then applied from it; a flat video and a failing yt-dlp end in their errors.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <set>

#include "fakes/file_server.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/settled_reads.h"
#include "support/temp_dir.h"
#include "support/ws_support.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace vt = video_stream::testing;

class StreamRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = vt::find_ffmpeg_with_ffprobe();
    if (!ffmpeg) GTEST_SKIP() << vt::kNoFfmpegReason;
    ffmpeg_ = *ffmpeg;
    data_ = tmp_.path() / "data";
    fs::create_directories(data_ / "profiles");
    const auto room = wizard::three_wall_room_profile();
    write_text(data_ / "profiles" / (room.id.to_string() + ".json"), profile::write_room_profile_text(room));
    // The fake pages' host is pinned to loopback, where the file server is.
    write_text(data_ / "config.json",
               R"({"rest_bind_address": "::1", "test_resolve_overrides": ["watch.example:443:127.0.0.1"]})");
    fake_ = data_ / "tools";
    vt::write_fake_ytdlp(fake_);
  }
  bool make_files() {
    const fs::path video = tmp_.path() / "video.mkv";
    if (!vt::make_video(ffmpeg_, "testsrc2=d=20:r=30:s=640x320", "", video)) return false;
    if (!vt::mark_mkv_projection(video, 1)) {
      skip_ = "mkvpropedit is not installed (Debian package mkvtoolnix)";
      return false;
    }
    const fs::path flat = tmp_.path() / "flat.mkv";
    if (!vt::make_video(ffmpeg_, "testsrc2=d=3:r=30:s=640x360", "", flat)) return false;
    const fs::path audio = tmp_.path() / "audio.m4a";
    auto made =
        platform::run_process(ffmpeg_.string(), {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                                 "-i", "sine=d=20", "-c:a", "aac", audio.string()});
    if (!made || !made->success()) return false;
    // A slow server: the decoder's wait for its first bytes keeps the stream buffering for a
    // while, so that the state can be seen on a loaded machine.
    server_.serve(
        "/video.mkv", read_text(video),
        {.content_type = "video/x-matroska", .ranges = true, .delay = std::chrono::milliseconds(1500)});
    server_.serve("/flat.mkv", read_text(flat), {.content_type = "video/x-matroska", .ranges = true});
    server_.serve("/audio.m4a", read_text(audio), {.content_type = "audio/mp4", .ranges = true});
    fs::copy_file(video, fake_ / "download.mkv");
    write_text(
        fake_ / "resolve.json",
        nlohmann::json{{"requested_formats",
                        {{{"url", server_.url("/video.mkv")}, {"format_id", "302"}, {"format_note", "720p"}},
                         {{"url", server_.url("/audio.m4a")}, {"format_id", "140"}}}}}
            .dump());
    write_text(fake_ / "flat.json", nlohmann::json{{"url", server_.url("/flat.mkv")}}.dump());
    write_text(fake_ / "meta.json", R"({"title":"Room tour","duration":20})");
    // The address picks the answer; resolving takes a moment, so that it can be seen.
    write_text(fake_ / "resolve.sh",
               "sleep 1\ncase \"$a\" in\n  *boom*) echo boom >&2; exit 1 ;;\n  *flat*) cat '" +
                   (fake_ / "flat.json").string() + "'; exit 0 ;;\nesac\n");
    // Downloads wait for the test's word.
    write_text(fake_ / "download.sh",
               "while [ ! -e '" + (tmp_.path() / "gate").string() + "' ]; do sleep 0.05; done\n");
    return true;
  }
  HttpAnswer call(std::string_view method, std::string_view path,
                  std::optional<std::string> body = std::nullopt) {
    return http_call(rt_->port(), method, path, key_, std::move(body), 30s);
  }
  // An answer's JSON object; an empty object when there was none (a slow answer on a loaded machine).
  nlohmann::json get(std::string_view path) {
    auto j = nlohmann::json::parse(call("GET", path).body, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  // The worker's status from the debug snapshot once no writer holds it; an empty object without one.
  nlohmann::json video_status() { return settled_worker_status(rt_->port(), key_); }
  // The playback state once no writer holds its locks (not the placeholder answered meanwhile);
  // an empty object without an answer.
  nlohmann::json playback_state() {
    auto j = nlohmann::json::parse(settled_playback_state(rt_->port(), key_).body, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  }
  void stream(const std::string& url) {
    ASSERT_TRUE(ws_->send(nlohmann::json{{"cmd", "youtube"}, {"url", url}}.dump()));
  }
  bool has_event(const nlohmann::json& snapshot, std::string_view component, std::string_view event) {
    const auto diagnostics = snapshot.value("diagnostics", nlohmann::json::object());
    for (const auto& e : diagnostics.value("events", nlohmann::json::array()))
      if (e["component"] == component && e["event"] == event) return true;
    return false;
  }

  TempDir tmp_;
  FileServer server_;
  fs::path ffmpeg_, data_, fake_;
  std::string skip_, key_;
  std::optional<RuntimeProcess> rt_;
  std::optional<api::wstest::WsClient> ws_;
};

TEST_F(StreamRuntime, APageStreamsWithItsSoundAndSeeksOnceItsCopyIsReady) {
  const bool made = make_files();
  if (!skip_.empty()) GTEST_SKIP() << skip_;
  ASSERT_TRUE(made);
  const fs::path wav = data_.parent_path() / "stream.wav";
  rt_.emplace(RuntimeProcess::start(data_, {.env = {{"OSTREL_AUDIO_OUTPUT", "wav:" + wav.string()}}}));
  ASSERT_TRUE(rt_->wait_for_log("Runtime started", 30s)) << rt_->console();
  // The server binds its listeners on a thread of its own, which may come after the start line.
  ASSERT_TRUE(rt_->wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt_->port()), 30s))
      << rt_->console();
  key_ = nlohmann::json::parse(read_text(data_ / "config.json"))["api_key"];
  ws_.emplace(rt_->port());
  ASSERT_TRUE(ws_->ok());

  const std::string page = "https://watch.example/watch?v=room";
  stream(page);
  std::set<std::string> seen;
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = playback_state();
        seen.insert(s.value("state", ""));
        return s.value("state", "") == "playing" && s.value("title", nlohmann::json()) == "Room tour";
      },
      60s))
      << rt_->console();
  EXPECT_TRUE(seen.count("resolving")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(seen.count("buffering")) << ::testing::PrintToString(seen);
  auto state = playback_state();
  EXPECT_EQ(state["duration_seconds"], 20.0);
  EXPECT_EQ(state["source_url"], page);
  EXPECT_EQ(state["width"], 640);
  EXPECT_TRUE(rt_->wait_for_log(fmt::format("Stream URL resolved ({}", server_.url("/video.mkv")), 1s));
  EXPECT_TRUE(rt_->wait_for_log(") + audio [format_note: Some(", 1s)) << rt_->console();
  // The sound is the separate address's, recorded by the capture output.
  EXPECT_EQ(state["audio_available"], true) << rt_->console();
  EXPECT_TRUE(wait_until([&] { return fs::exists(wav) && fs::file_size(wav) > 44; }, 20s));

  // The copy is still downloading.
  auto refused = call("POST", "/api/v1/seek", R"({"seconds":4})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            R"({"error":{"code":"INVALID_SEEK","message":"Video is still preparing seek support; )"
            R"(try again when buffering finishes"}})");

  write_text(tmp_.path() / "gate", "");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = video_status();
        return s.value("temp_file_path", nlohmann::json()).is_string() &&
               s.value("temp_download_in_progress", true) == false;
      },
      60s));
  nlohmann::json status;
  ASSERT_TRUE(wait_until([&] { return !(status = video_status()).empty(); }, 30s));
  const std::string copy = status["temp_file_path"];
  EXPECT_EQ(fs::path(copy).parent_path(), platform::user_temp_dir());
  EXPECT_TRUE(fs::is_regular_file(copy));

  const auto applied = call("POST", "/api/v1/seek", R"({"seconds":4})");
  EXPECT_EQ(applied.status, 200u) << applied.body;
  EXPECT_NE(applied.body.find(R"("status":"applied")"), std::string::npos) << applied.body;
  // The worker records its events on its own thread, which may still be at it when the route
  // has seen the seek applied.
  const std::vector<std::pair<std::string, std::string>> events{
      {"api.seek", "send_worker_seek"},
      {"video.seek", "stream_pass_seek_received"},
      {"video.seek", "stream_pass_redirect_cached_temp"},
      {"api.seek", "observed_applied"}};
  nlohmann::json snapshot;
  wait_until(
      [&] {
        snapshot = get("/api/v1/debug/runtime-snapshot");
        for (const auto& [component, event] : events)
          if (!has_event(snapshot, component, event)) return false;
        return true;
      },
      10s);
  for (const auto& [component, event] : events)
    EXPECT_TRUE(has_event(snapshot, component, event)) << component << " " << event;
  ASSERT_TRUE(wait_until([&] { return !(status = video_status()).empty(); }, 30s));
  EXPECT_EQ(status["webpage_url"], page);

  // A flat video is refused; a failing yt-dlp says why.
  stream("https://watch.example/flat");
  // The worker's state says error; the loop then takes the video off the walls with that error.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = video_status();
        return s.value("state", "") == "error" &&
               s.value("error", nlohmann::json()) ==
                   "MISSING_SPHERICAL_METADATA: video is not recognized as 360/spherical";
      },
      60s));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto app = get("/api/v1/debug/runtime-snapshot").value("app", nlohmann::json::object());
        return app.is_object() && app.value("last_error", nlohmann::json()) ==
                                      "MISSING_SPHERICAL_METADATA: video is not recognized as 360/spherical";
      },
      30s));
  stream("https://watch.example/boom");
  ASSERT_TRUE(rt_->wait_for_log("yt-dlp error: boom", 60s));
  ASSERT_TRUE(wait_until(
      [&] { return video_status().value("error", nlohmann::json()) == "yt-dlp failed to resolve stream"; },
      30s));

  rt_->terminate();
  EXPECT_TRUE(rt_->wait_exit(30s).has_value());
}

TEST_F(StreamRuntime, ACombinedFormatPlaysItsOwnSoundAndSeeksWithItsLengthOnceCopied) {
  // A direct file address: yt-dlp resolves it as one format that holds picture and sound, and its
  // page says nothing of the length.
  const fs::path silent = tmp_.path() / "silent.mkv";
  const fs::path video = tmp_.path() / "combined.mkv";
  ASSERT_TRUE(vt::make_video(ffmpeg_, "testsrc2=d=20:r=30:s=640x320", "", silent));
  ASSERT_TRUE(vt::add_sine_track(ffmpeg_, silent, 20.0, video));
  if (!vt::mark_mkv_projection(video, 1))
    GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  server_.serve("/combined.mkv", read_text(video), {.content_type = "video/x-matroska", .ranges = true});
  fs::copy_file(video, fake_ / "download.mkv");
  write_text(fake_ / "resolve.json",
             nlohmann::json{{"url", server_.url("/combined.mkv")}, {"format_id", "0"}}.dump());
  write_text(fake_ / "meta.json", R"({"title":"combined"})");
  write_text(fake_ / "download.sh",
             "while [ ! -e '" + (tmp_.path() / "gate").string() + "' ]; do sleep 0.05; done\n");

  const fs::path wav = data_.parent_path() / "combined.wav";
  rt_.emplace(RuntimeProcess::start(data_, {.env = {{"OSTREL_AUDIO_OUTPUT", "wav:" + wav.string()}}}));
  ASSERT_TRUE(rt_->wait_for_log("Runtime started", 30s)) << rt_->console();
  // The server binds its listeners on a thread of its own, which may come after the start line.
  ASSERT_TRUE(rt_->wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt_->port()), 30s))
      << rt_->console();
  key_ = nlohmann::json::parse(read_text(data_ / "config.json"))["api_key"];
  ws_.emplace(rt_->port());
  ASSERT_TRUE(ws_->ok());

  stream(server_.url("/combined.mkv"));
  ASSERT_TRUE(wait_until([&] { return playback_state().value("state", "") == "playing"; }, 60s))
      << rt_->console();
  EXPECT_TRUE(rt_->wait_for_log("Audio pipeline started (48kHz stereo PCM)", 10s)) << rt_->console();
  EXPECT_EQ(playback_state()["audio_available"], true);
  EXPECT_TRUE(wait_until([&] { return fs::exists(wav) && fs::file_size(wav) > 44u + 48000u * 4; }, 20s))
      << "not a second of the stream's own sound";
  // Until the copy is complete there is no length and no seeking.
  auto state = playback_state();
  EXPECT_EQ(state["can_seek"], false);
  EXPECT_EQ(state["duration_seconds"], 0.0);

  write_text(tmp_.path() / "gate", "");
  ASSERT_TRUE(wait_until([&] { return playback_state().value("can_seek", false); }, 60s))
      << playback_state().dump() << rt_->console();
  state = playback_state();
  EXPECT_NEAR(state["duration_seconds"].get<double>(), 20.0, 0.5);
  const auto applied = call("POST", "/api/v1/seek", R"({"seconds":12})");
  EXPECT_EQ(applied.status, 200u) << applied.body;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto s = playback_state();
        return s.value("state", "") == "playing" && s.value("position_seconds", 0.0) >= 12.0;
      },
      30s))
      << playback_state().dump();

  rt_->terminate();
  EXPECT_TRUE(rt_->wait_exit(30s).has_value());
}

}  // namespace
}  // namespace ostrel::test
