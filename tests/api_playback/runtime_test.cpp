// The real program with a fixture library: the playback routes' answers and what they do to a
// local video played by the real worker and ffmpeg, read back through the state route and from
// the projection window's pixels. The video's picture is a grey level that grows with its time,
// so a screenshot tells which second of the video is on the walls.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>

#include "api/playback/playback.h"
#include "content/content.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/offscreen_frames.h"
#include "support/runtime_process.h"
#include "support/settled_reads.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"
#include "support/window_harness.h"
#include "tool_args/media_input.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::near;
using test::Rgb;

constexpr std::string_view kIdle =
    R"({"state":"idle","title":null,"source_url":null,"is_live":false,"can_seek":false,)"
    R"("position_seconds":0.0,"duration_seconds":0.0,"progress_percent":null,"buffer_state":"none",)"
    R"("audio_available":false,"volume":1.0,"is_360":true,"fps":0.0,"width":0,"height":0})";

// Grey levels per second of the fixture (limited-range luma 16 + 10 t, shown as 255/219 of it).
constexpr double kGreyPerSecond = 10.0 * 255.0 / 219.0;
constexpr double kClipSeconds = 20.0;

std::string envelope_of(std::string_view code, std::string_view message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

class PlaybackRuntime : public ::testing::Test {
 protected:
  // A stored room (no first-launch wizard) and a library of one picture and, when given, a video.
  fs::path prepare(const std::string& settings, const std::optional<fs::path>& video) {
    const fs::path data = tmp_ / "data";
    fs::create_directories(data / "media");
    fs::create_directories(data / "profiles");
    const auto room = wizard::three_wall_room_profile();
    write_text(data / "profiles" / (room.id.to_string() + ".json"), profile::write_room_profile_text(room));
    write_text(data / "config.json", settings);
    image_.id = Uuid::new_v4();
    image_.title = "Courtyard";
    image_.local_path = (data / "media" / "courtyard.bmp").string();
    image_.width = 64;
    image_.height = 32;
    write_bmp(image_.local_path, 64, 32, {200, 120, 40});
    std::vector<content::ContentItem> items{image_};
    items.insert(items.end(), extra_.begin(), extra_.end());
    if (video) {
      video_.id = Uuid::new_v4();
      video_.type = content::ContentType::Video360;
      video_.title = "Time";
      video_.local_path = video->string();
      items.push_back(video_);
    }
    EXPECT_TRUE(content::save_media_library(data, items).has_value());
    return data;
  }
  void start(const fs::path& data, RuntimeOptions options = {}) {
    // SDL's dummy sound driver unless the test chooses the driver itself.
    if (std::none_of(options.env.begin(), options.env.end(),
                     [](const auto& v) { return v.first == "SDL_AUDIODRIVER"; }))
      options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
    rt_.emplace(RuntimeProcess::start(data, std::move(options)));
    ASSERT_TRUE(rt_->wait_for_log("REST API listening on", 30s)) << rt_->console();
    ASSERT_TRUE(rt_->wait_for_log("Runtime started", 30s)) << rt_->console();
    key_ = nlohmann::json::parse(read_text(data / "config.json"))["api_key"];
  }
  HttpAnswer call(std::string_view method, std::string_view path,
                  std::optional<std::string> body = std::nullopt) {
    return http_call(rt_->port(), method, path, key_, std::move(body), 30s);
  }
  // The state as the route gives it once no writer holds its locks (a single read would take the
  // placeholder it answers meanwhile for the state).
  nlohmann::json state() {
    const auto a = settled_playback_state(rt_->port(), key_);
    EXPECT_EQ(a.status, 200u);
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  bool wait_state(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds t = 60s) {
    return wait_until([&] { return pred(state()); }, t);
  }
  void load(const content::ContentItem& item) {
    ASSERT_EQ(call("POST", "/api/v1/content/load", R"({"id":")" + item.id.to_string() + R"("})").status,
              200u);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto s = call("GET", "/api/v1/status");
          return s.status == 200 &&
                 nlohmann::json::parse(s.body)["current_content_id"] == item.id.to_string();
        },
        30s));
  }

  TempDir tmp_;
  content::ContentItem image_, video_;
  std::vector<content::ContentItem> extra_;  // more library items, after the picture
  std::optional<RuntimeProcess> rt_;
  std::string key_;
};

TEST_F(PlaybackRuntime, WithoutFfmpegVideosAreRefusedAndTheIdleStateIsExact) {
  // No tool on PATH, and nothing to download them from.
  fs::create_directories(tmp_ / "bare-bin");
  const fs::path data =
      prepare(R"({"rest_bind_address": "::1", "ffmpeg_download_url": "http://127.0.0.1:9/ffmpeg.zip",)"
              R"( "ytdlp_download_url": "http://127.0.0.1:9/yt-dlp"})",
              tmp_ / "missing.mkv");
  start(data, {.env = {{"PATH", (tmp_ / "bare-bin").string()}}});

  const auto idle = call("GET", "/api/v1/playback/state");
  EXPECT_EQ(idle.status, 200u);
  EXPECT_EQ(idle.content_type, "application/json");
  EXPECT_EQ(idle.body, kIdle);
  auto r = call("POST", "/api/v1/play");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, envelope_of("NO_CONTENT_LOADED", "No content loaded"));
  EXPECT_EQ(call("POST", "/api/v1/stop").status, 204u);

  load(video_);
  r = call("POST", "/api/v1/play");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, envelope_of("FFMPEG_NOT_FOUND", "Video playback requires ffmpeg"));
  r = call("POST", "/api/v1/seek", R"({"seconds":1})");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(call("POST", "/api/v1/stop").status, 204u);

  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);
}

class PlaybackOnScreen : public PlaybackRuntime {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
    auto ffmpeg = video_stream::testing::find_ffmpeg_with_ffprobe();
    if (!ffmpeg || !video_stream::testing::find_on_path("yt-dlp"))
      GTEST_SKIP() << "ffmpeg, ffprobe and yt-dlp are not installed (Debian packages ffmpeg, yt-dlp)";
    ffmpeg_ = *ffmpeg;
  }
  // The clip whose grey level tells its time; none (the test skipped or failed) without it.
  std::optional<fs::path> make_time_clip() {
    const fs::path clip = tmp_ / "time.mkv";
    if (!video_stream::testing::make_video(ffmpeg_,
                                           fmt::format("color=c=black:s=128x64:r=30:d={}", kClipSeconds),
                                           "format=yuv420p,geq=lum='16+10*T':cb=128:cr=128", clip))
      return std::nullopt;
    if (!video_stream::testing::mark_mkv_projection(clip, 1)) {
      no_mkvpropedit_ = true;
      return std::nullopt;
    }
    return clip;
  }
  // The time clip with a 1 kHz tone as its sound.
  std::optional<fs::path> make_tone_clip() {
    const auto clip = make_time_clip();
    if (!clip) return std::nullopt;
    const fs::path toned = tmp_ / "time-tone.mkv";
    if (!video_stream::testing::add_sine_track(ffmpeg_, *clip, kClipSeconds, toned) ||
        !video_stream::testing::mark_mkv_projection(toned, 1))
      return std::nullopt;
    return toned;
  }
  // The projection window's picture now; none before the window is found.
  std::optional<WindowImage> capture() {
    if (!window_) window_ = find_projection_window(10s);
    if (!window_) return std::nullopt;
    auto image = capture_window(*window_);
    if (!image || image->width == 0) return std::nullopt;
    return image;
  }
  // The second of the grey clip that pixel `p` shows; none for anything that is not the clip.
  static std::optional<double> clip_second(std::uint32_t p) {
    const int r = WindowImage::red(p), g = WindowImage::green(p), b = WindowImage::blue(p);
    if (std::abs(r - g) > 12 || std::abs(g - b) > 12) return std::nullopt;
    return (r + g + b) / 3.0 / kGreyPerSecond;
  }
  // The second of the clip on the front wall, read from the window's centre.
  std::optional<double> second_on_screen() {
    const auto image = capture();
    if (!image) return std::nullopt;
    return clip_second(image->at(image->width / 2, image->height / 2));
  }
  // A library video of a lavfi source marked equirectangular (or left flat), titled `title`.
  std::optional<content::ContentItem> video_item(const std::string& title, const std::string& source,
                                                 const std::string& filter = "", bool spherical = true) {
    const fs::path clip = tmp_ / (title + ".mkv");
    if (!video_stream::testing::make_video(ffmpeg_, source, filter, clip)) return std::nullopt;
    if (spherical && !video_stream::testing::mark_mkv_projection(clip, 1)) {
      no_mkvpropedit_ = true;
      return std::nullopt;
    }
    content::ContentItem item;
    item.id = Uuid::new_v4();
    item.type = content::ContentType::Video360;
    item.title = title;
    item.local_path = clip.string();
    return item;
  }
  // The colour at the window's centre (the front wall).
  std::optional<Rgb> centre_colour() {
    const auto image = capture();
    if (!image) return std::nullopt;
    const std::uint32_t p = image->at(image->width / 2, image->height / 2);
    return Rgb{WindowImage::red(p), WindowImage::green(p), WindowImage::blue(p)};
  }
  bool wait_colour(Rgb colour, std::chrono::milliseconds t = 60s) {
    return wait_until(
        [&] {
          const auto c = centre_colour();
          return c && near(*c, colour);
        },
        t);
  }
  std::string colour_text() {
    const auto c = centre_colour();
    return c ? fmt::format("{},{},{}", c->r, c->g, c->b) : "no picture";
  }
  // The worker's status in the debug snapshot once no writer holds it; an empty object without one.
  nlohmann::json worker_status() { return settled_worker_status(rt_->port(), key_); }
  void play(const content::ContentItem& item) {
    load(item);
    ASSERT_EQ(call("POST", "/api/v1/play").status, 204u);
  }

  // The second of the clip at the centre of every enabled wall of the stored room, in profile
  // order; none for a wall that shows something else (the loading card, nothing).
  std::optional<std::vector<std::optional<double>>> seconds_on_walls() {
    const auto image = capture();
    if (!image) return std::nullopt;
    const auto room = wizard::three_wall_room_profile();
    const auto mosaic = profile::reference_mosaic_size(&room);
    std::vector<std::optional<double>> out;
    for (const auto& surface : room.surfaces) {
      if (!surface.enabled) continue;
      const auto& v = surface.viewport_rect;
      const int x = static_cast<int>((v.x + v.w / 2.0) * image->width / mosaic.width);
      const int y = static_cast<int>((v.y + v.h / 2.0) * image->height / mosaic.height);
      out.push_back(
          clip_second(image->at(std::clamp(x, 0, image->width - 1), std::clamp(y, 0, image->height - 1))));
    }
    return out;
  }
  // Every wall shows the clip at one second (within a frame's step of each other): that second.
  static std::optional<double> one_second(const std::optional<std::vector<std::optional<double>>>& walls) {
    if (!walls || walls->empty()) return std::nullopt;
    const auto& first = walls->front();
    for (const auto& w : *walls)
      if (!w || !first || std::abs(*w - *first) > 0.5) return std::nullopt;
    return first;
  }
  static std::string describe(const std::optional<std::vector<std::optional<double>>>& walls) {
    if (!walls) return "no capture";
    std::string out;
    for (const auto& w : *walls) out += (w ? fmt::format("{:.2f}", *w) : std::string("other")) + " ";
    return out;
  }
  PrivateDisplay display_;
  fs::path ffmpeg_;
  bool no_mkvpropedit_ = false;
  std::optional<std::string> window_;
};

TEST_F(PlaybackOnScreen, RoutesDriveALocalVideoAndSeeksShowTheTarget) {
  const auto clip = make_time_clip();
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(clip);
  start(prepare(R"({"rest_bind_address": "::1"})", *clip));

  // Nothing loaded.
  EXPECT_EQ(call("GET", "/api/v1/playback/state").body, kIdle);
  EXPECT_EQ(call("POST", "/api/v1/play").body, envelope_of("NO_CONTENT_LOADED", "No content loaded"));
  auto r = call("POST", "/api/v1/seek", R"({"seconds":-0.1})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, envelope_of("INVALID_SEEK", "Seek position -0.1 out of range"));
  r = call("POST", "/api/v1/seek", R"({"seconds":1e400})");
  EXPECT_EQ(r.body, envelope_of("INVALID_SEEK", "Seek position inf out of range"));
  r = call("POST", "/api/v1/seek", R"({"seconds":5})");
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"status":"queued","target_seconds":5.0,"position_seconds":null,"retrying":true,)"
                    R"("message":"Seek queued for playback."})");
  for (const char* speed : {R"({"speed":4.01})", R"({"speed":0.2})"}) {
    r = call("POST", "/api/v1/rate", speed);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, envelope_of("INVALID_SEEK", "Speed must be between 0.25 and 4.0"));
  }
  r = call("POST", "/api/v1/playback/volume", R"({"volume":1.5})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, envelope_of("INVALID_REQUEST", "Volume must be between 0.0 and 1.0"));

  // A picture cannot be seeked or sped up.
  load(image_);
  EXPECT_EQ(call("POST", "/api/v1/rate", R"({"speed":1})").body,
            envelope_of("IMAGE_NO_SEEK", "Cannot set rate on an image"));
  EXPECT_EQ(call("POST", "/api/v1/seek", R"({"seconds":1})").body,
            envelope_of("IMAGE_NO_SEEK", "Cannot seek an image"));

  // The video plays with a healthy buffer, from its own file and so seekable.
  load(video_);
  ASSERT_EQ(call("POST", "/api/v1/play").status, 204u);
  ASSERT_TRUE(wait_state([](const auto& s) {
    return s["state"] == "playing" && s["position_seconds"] > 0.5;
  })) << state().dump()
      << rt_->console();
  const auto playing = state();
  EXPECT_EQ(playing["buffer_state"], "healthy");
  EXPECT_EQ(playing["can_seek"], true);
  EXPECT_EQ(playing["width"], 128);
  EXPECT_EQ(playing["title"], "Time");  // the library item's title, not its file's name
  const double duration = playing["duration_seconds"].get<double>();
  EXPECT_NEAR(duration, kClipSeconds, 0.5);

  // Paused, then played again: it goes on where it stood.
  ASSERT_EQ(call("POST", "/api/v1/pause").status, 204u);
  ASSERT_TRUE(wait_state([](const auto& s) { return s["state"] == "paused"; })) << state().dump();
  const double paused_at = state()["position_seconds"].get<double>();
  EXPECT_NEAR(state()["position_seconds"].get<double>(), paused_at, 1e-9);  // it stands
  const auto resumed_from = std::chrono::steady_clock::now();
  ASSERT_EQ(call("POST", "/api/v1/play").status, 204u);
  ASSERT_TRUE(wait_state([&](const auto& s) {
    return s["state"] == "playing" && s["position_seconds"].template get<double>() != paused_at;
  }));
  const double resumed_at = state()["position_seconds"].get<double>();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed_from).count();
  EXPECT_GE(resumed_at, paused_at - 0.2);
  EXPECT_LE(resumed_at, paused_at + 0.2 + elapsed);

  // A seek on the paused video: it plays on from the target, and the walls show the target.
  ASSERT_EQ(call("POST", "/api/v1/pause").status, 204u);
  ASSERT_TRUE(wait_state([](const auto& s) { return s["state"] == "paused"; }));
  const auto before = second_on_screen();
  ASSERT_TRUE(before.has_value()) << "the clip is not on the walls";
  EXPECT_LT(*before, 8.0);
  r = call("POST", "/api/v1/seek", R"({"seconds":12})");
  ASSERT_TRUE(r.status == 200u || r.status == 202u) << r.body;
  const auto sought = nlohmann::json::parse(r.body);
  EXPECT_EQ(sought["target_seconds"], 12.0);
  ASSERT_TRUE(wait_state([](const auto& s) {
    return s["state"] == "playing" && s["position_seconds"] >= 12.0 && s["position_seconds"] < 16.0;
  })) << state().dump();
  std::optional<double> shown;
  EXPECT_TRUE(wait_until(
      [&] {
        shown = second_on_screen();
        return shown && *shown > 11.0;
      },
      20s))
      << (shown ? *shown : -1.0);
  EXPECT_LT(shown.value_or(100.0), 12.0 + 1.0 + 4.0);

  // Two seeks at once get increasing ids, each its own.
  auto first =
      std::async(std::launch::async, [&] { return call("POST", "/api/v1/seek", R"({"seconds":3})"); });
  auto second =
      std::async(std::launch::async, [&] { return call("POST", "/api/v1/seek", R"({"seconds":4})"); });
  EXPECT_LT(first.get().status, 300u);
  EXPECT_LT(second.get().status, 300u);
  const auto snapshot = nlohmann::json::parse(call("GET", "/api/v1/debug/runtime-snapshot").body);
  std::vector<std::uint64_t> ids;
  std::vector<double> targets;
  for (const auto& e : snapshot["diagnostics"]["events"])
    if (e["component"] == "api.seek" && e["event"] == "request_received") {
      ids.push_back(e["details"]["seek_id"].get<std::uint64_t>());
      targets.push_back(
          e["details"]["target_seconds"].is_null() ? -1.0 : e["details"]["target_seconds"].get<double>());
    }
  ASSERT_GE(ids.size(), 2u);
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  EXPECT_TRUE(std::is_permutation(targets.end() - 2, targets.end(), std::vector<double>{3.0, 4.0}.begin()));
  EXPECT_TRUE(snapshot["diagnostics"]["heartbeats"].contains("api_seek"));

  // The duration itself is a valid target; just past it is not.
  r = call("POST", "/api/v1/seek", fmt::format(R"({{"seconds":{}}})", json::f64_text(duration + 0.001)));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, envelope_of("INVALID_SEEK", "Seek position " + api::seek_target_text(duration + 0.001) +
                                                    " out of range"));
  r = call("POST", "/api/v1/seek", fmt::format(R"({{"seconds":{}}})", json::f64_text(duration)));
  EXPECT_TRUE(r.status == 200u || r.status == 202u) << r.body;

  EXPECT_EQ(call("POST", "/api/v1/stop").status, 204u);
  EXPECT_TRUE(wait_state([](const auto& s) { return s["state"] == "stopped"; })) << state().dump();
  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);
}

TEST_F(PlaybackOnScreen, ASeekKeepsThePictureOnEveryWallUntilTheTargetReplacesItOnAll) {
  const auto clip = make_time_clip();
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(clip);
  // The program's ffmpeg is a wrapper whose decoder for a seek waits at a gate the test opens,
  // so that what the walls show while the target is on its way is looked at with nothing moving.
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  fs::create_symlink(tool_args::ffprobe_path_for(ffmpeg_), bin / "ffprobe");
  const fs::path gate = tmp_ / "gate", held = tmp_ / "held";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  video_stream::testing::write_script(
      bin / "ffmpeg", "case \" $* \" in *' -ss '*rawvideo*) : > '" + held.string() + "'; read _ < '" +
                          gate.string() + "' ;; esac\nexec '" + ffmpeg_.string() + "' \"$@\"\n");
  const char* path = std::getenv("PATH");
  start(prepare(R"({"rest_bind_address": "::1"})", *clip),
        {.env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}});

  load(video_);
  ASSERT_EQ(call("POST", "/api/v1/play").status, 204u);
  ASSERT_TRUE(wait_state([](const auto& s) {
    return s["state"] == "playing" && s["position_seconds"] > 1.0;
  })) << state().dump()
      << rt_->console();
  ASSERT_EQ(call("POST", "/api/v1/pause").status, 204u);
  ASSERT_TRUE(wait_state([](const auto& s) { return s["state"] == "paused"; }));
  const double paused_at = state().value("position_seconds", 0.0);
  std::optional<std::vector<std::optional<double>>> walls;
  std::optional<double> before;
  // The walls show the paused frame once its draw has reached them, which a slow build (the
  // sanitizer's) may take a while to do after the pause is reported.
  ASSERT_TRUE(wait_until(
      [&] {
        before = one_second(walls = seconds_on_walls());
        return before && std::abs(*before - paused_at) < 0.5;
      },
      20s))
      << "paused at " << paused_at << ": " << describe(walls);
  EXPECT_LT(*before, 8.0);

  // The seek's decoder is held: the walls keep the paused picture, the front one without the
  // loading card over it.
  const auto r = call("POST", "/api/v1/seek", R"({"seconds":12})");
  ASSERT_TRUE(r.status == 200u || r.status == 202u) << r.body;
  ASSERT_TRUE(wait_until([&] { return fs::exists(held); }, 30s)) << rt_->console();
  for (int i = 0; i < 3; ++i) {
    walls = seconds_on_walls();
    const auto shown = one_second(walls);
    ASSERT_TRUE(shown.has_value()) << "while the target is on its way: " << describe(walls);
    EXPECT_NEAR(*shown, *before, 0.5) << describe(walls);
  }

  // The gate opens: the target's first frame replaces the picture on every wall at once, and the
  // old one never comes back.
  std::ofstream(gate) << "go\n";
  ASSERT_TRUE(wait_state([](const auto& s) {
    return s["state"] == "playing" && s["position_seconds"] >= 12.0 && s["position_seconds"] < 16.0;
  })) << state().dump();
  std::optional<double> after;
  ASSERT_TRUE(wait_until(
      [&] {
        after = one_second(walls = seconds_on_walls());
        return after && *after > 11.5;
      },
      20s))
      << describe(walls);
  for (int i = 0; i < 3; ++i) {
    walls = seconds_on_walls();
    const auto shown = one_second(walls);
    ASSERT_TRUE(shown.has_value()) << "after the target: " << describe(walls);
    EXPECT_GT(*shown, 11.5) << describe(walls);
  }

  EXPECT_EQ(call("POST", "/api/v1/stop").status, 204u);
  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);
}

TEST_F(PlaybackOnScreen, SoundGoesToTheChosenOutputAndWithoutADeviceThePicturePlaysSilently) {
  const auto clip = make_tone_clip();
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(clip);
  const fs::path data = prepare(R"({"rest_bind_address": "::1"})", *clip);
  const auto play_until_moving = [&] {
    load(video_);
    ASSERT_EQ(call("POST", "/api/v1/play").status, 204u);
    ASSERT_TRUE(wait_state([](const auto& s) {
      return s["state"] == "playing" && s["position_seconds"] > 1.0;
    })) << state().dump()
        << rt_->console();
  };

  // The capture output: the sound plays, at the volume set.
  const fs::path wav = tmp_ / "capture.wav";
  start(data, {.env = {{"OSTREL_AUDIO_OUTPUT", "wav:" + wav.string()}}});
  play_until_moving();
  EXPECT_EQ(state()["audio_available"], true);
  EXPECT_EQ(call("POST", "/api/v1/playback/volume", R"({"volume":0.5})").status, 204u);
  EXPECT_TRUE(wait_state([](const auto& s) { return s["volume"] == 0.5; })) << state().dump();
  EXPECT_TRUE(rt_->wait_for_log("Audio pipeline started (48kHz stereo PCM)"));
  // The capture grows in real time once the sound decoder delivers (late on a loaded machine).
  EXPECT_TRUE(wait_until([&] { return fs::file_size(wav) > 44u + 48000u * 4; }, 15s))
      << fs::file_size(wav) << " bytes: not a second of sound";
  EXPECT_EQ(call("POST", "/api/v1/stop").status, 204u);
  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);

  // The real device layer with SDL's own choice of driver, as a user starts the program: on a
  // machine without a sound card it warns, and the video plays without sound.
  start(data, {.env = {{"SDL_AUDIODRIVER", ""}, {"OSTREL_AUDIO_OUTPUT", ""}}});
  play_until_moving();
  if (rt_->console().find("Audio pipeline started") != std::string::npos) {
    rt_->terminate();
    GTEST_SKIP() << "this machine has an audio output device";
  }
  EXPECT_TRUE(rt_->wait_for_log("No audio output device available: ")) << rt_->console();
  EXPECT_EQ(state()["audio_available"], false);
  EXPECT_EQ(call("POST", "/api/v1/stop").status, 204u);
  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);
}

// The worker's own state says it plays (the runtime's says so as soon as it is asked to).
bool worker_playing(const nlohmann::json& s) {
  return s["state"] == "playing" && s["buffer_state"] == "healthy";
}

TEST_F(PlaybackOnScreen, SpaceAndArrowKeysSteerThePlayingVideo) {
  const auto clip = make_time_clip();
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(clip);
  start(prepare(R"({"rest_bind_address": "::1"})", *clip));
  load(video_);
  ASSERT_EQ(call("POST", "/api/v1/play").status, 204u);
  // Space pauses what the worker itself plays: before its first frames (late under a sanitizer)
  // the key would ask for play once more, and a second try would come after the clip's end.
  ASSERT_TRUE(wait_state(worker_playing)) << state().dump();
  window_ = find_projection_window(10s);
  ASSERT_TRUE(window_);
  // A press can be lost while the focus moves on a loaded machine: only an unseen one is repeated.
  const auto press_until = [&](const std::string& key,
                               const std::function<bool(const nlohmann::json&)>& seen) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      run_tool("xdotool", {"windowfocus", "--sync", *window_});
      run_tool("xdotool", {"key", "--clearmodifiers", key});
      if (wait_state(seen, 8s)) return true;
    }
    return false;
  };
  EXPECT_TRUE(press_until("space", [](const auto& s) { return s["state"] == "paused"; }));
  const double at = state()["position_seconds"].get<double>();
  EXPECT_TRUE(press_until("Right", [&](const auto& s) { return s["position_seconds"] >= at + 9.0; }))
      << state().dump();
  EXPECT_TRUE(press_until("Left", [&](const auto& s) { return s["position_seconds"] < at + 5.0; }))
      << state().dump();
  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);
}

constexpr Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kCourtyard{200, 120, 40};
// The lime of ffmpeg's drawbox as the walls show it.
constexpr Rgb kGreen{0, 215, 0};

TEST_F(PlaybackOnScreen, EachLoadedItemPlaysItselfAtItsOwnSpeedWithItsTitle) {
  auto red = video_item("Red clip", "color=c=red:s=128x64:r=30:d=4");
  auto blue = video_item("Blue clip", "color=c=blue:s=128x64:r=30:d=20");
  auto flat = video_item("Flat clip", "color=c=yellow:s=128x72:r=30:d=2", "", false);
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(red && blue && flat);
  extra_ = {*red, *blue, *flat};
  start(prepare(R"({"rest_bind_address": "::1"})", std::nullopt));

  // The first video plays under its library title and ends, at twice its speed.
  play(*red);
  ASSERT_TRUE(wait_state(worker_playing)) << state().dump();
  EXPECT_EQ(state()["title"], "Red clip");
  ASSERT_EQ(call("POST", "/api/v1/rate", R"({"speed":2})").status, 204u);
  ASSERT_TRUE(wait_until([&] { return worker_status().value("playback_rate", 0.0) == 2.0; }, 20s));
  ASSERT_TRUE(wait_state([](const auto& s) { return s["state"] == "ended"; })) << state().dump();

  // Another video loaded over the ended one: Play starts it (not the ended one again), at speed 1.
  play(*blue);
  EXPECT_TRUE(wait_colour(kBlue)) << colour_text();
  ASSERT_TRUE(wait_state(worker_playing)) << state().dump();
  EXPECT_EQ(state()["title"], "Blue clip");
  EXPECT_EQ(worker_status().value("playback_rate", 0.0), 1.0);

  // Sped up, stopped, and a picture played: the picture shows, not the video's last frame.
  ASSERT_EQ(call("POST", "/api/v1/rate", R"({"speed":2})").status, 204u);
  ASSERT_TRUE(wait_until([&] { return worker_status().value("playback_rate", 0.0) == 2.0; }, 20s));
  ASSERT_EQ(call("POST", "/api/v1/stop").status, 204u);
  ASSERT_TRUE(wait_state([](const auto& s) { return s["state"] == "stopped"; })) << state().dump();
  play(image_);
  EXPECT_TRUE(wait_colour(kCourtyard)) << colour_text();

  // A new load after the stop plays at speed 1 too.
  play(*red);
  EXPECT_TRUE(wait_colour(kRed)) << colour_text();
  EXPECT_EQ(worker_status().value("playback_rate", 0.0), 1.0);

  // A video that cannot play: the state says "error", and the next item loaded plays.
  play(*flat);
  ASSERT_TRUE(wait_state([](const auto& s) { return s["state"] == "error"; })) << state().dump();
  EXPECT_EQ(state()["title"], "Flat clip");
  play(*blue);
  EXPECT_TRUE(wait_colour(kBlue)) << colour_text();
  EXPECT_TRUE(wait_state(worker_playing)) << state().dump();

  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);
}

TEST_F(PlaybackOnScreen, AVideoAfterATurnedPictureFacesItsOwnWayAndASilentOneHasNoSound) {
  // A red video with a green band straight ahead, without sound and without an offset of its own.
  auto band =
      video_item("Band", "color=c=red:s=128x64:r=30:d=20", "drawbox=x=48:y=0:w=32:h=64:color=lime:t=fill");
  if (no_mkvpropedit_) GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(band);
  extra_ = {*band};
  const fs::path data = prepare(R"({"rest_bind_address": "::1"})", std::nullopt);
  // The picture is turned a quarter round.
  auto library = content::load_media_library(data).items;
  library[0].initial_yaw_offset = 90.0f;
  ASSERT_TRUE(content::save_media_library(data, library).has_value());
  image_ = library[0];
  // A capture output, on which a sound pipeline would start for any file.
  start(data, {.env = {{"OSTREL_AUDIO_OUTPUT", "wav:" + (tmp_ / "capture.wav").string()}}});

  play(image_);
  ASSERT_TRUE(wait_colour(kCourtyard)) << colour_text();
  play(*band);
  ASSERT_TRUE(wait_state([](const auto& s) {
    return s["state"] == "playing" && s["position_seconds"] > 0.5;
  })) << state().dump();
  EXPECT_TRUE(wait_colour(kGreen)) << colour_text() << " ahead: the picture's offset turned the video";
  EXPECT_EQ(state()["audio_available"], false);
  EXPECT_EQ(rt_->console().find("Audio pipeline started"), std::string::npos);

  rt_->terminate();
  EXPECT_EQ(rt_->wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel::test
