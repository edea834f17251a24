// The remote-stream commands through the standalone dispatcher, with a recording video
// playback in place of the worker: a stream starts the worker and clears what was on the walls,
// a preload only reaches the worker, stopping the stream hides the projection, Play after a
// failed pass starts a new one where it stopped, and without the tools each command leaves one
// warning and changes nothing.
#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "api/system/status.h"
#include "app/loop_services.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"

namespace ostrel {
namespace {
using RC = runtime::RuntimeCommand;
using video_stream::VideoCommand;

class RecordingVideo final : public video_stream::VideoPlayback {
 public:
  std::optional<video_stream::StreamView> stream(const Worker& w) const override {
    if (!w) return std::nullopt;
    return view;
  }
  void send(const Worker& w, VideoCommand c) override {
    if (w) sent.push_back(std::move(c));
  }
  void stop(const Worker&) override {}
  Worker spawn(const std::filesystem::path& ytdlp, const std::filesystem::path&,
               const std::vector<std::string>& resolve_overrides) override {
    ++spawned;
    spawned_with = ytdlp;
    overrides = resolve_overrides;
    return std::make_shared<video_stream::VideoWorkerHandle>();
  }
  video_stream::SharedFrame take_frame(const Worker&) override { return nullptr; }
  std::optional<std::string> failure(const Worker&) const override { return failed; }

  video_stream::StreamView view{};    // what the worker reports
  std::optional<std::string> failed;  // the failure it reports
  std::vector<VideoCommand> sent;
  int spawned = 0;
  std::filesystem::path spawned_with;
  std::vector<std::string> overrides;
};

class StreamDispatch : public test::OffscreenDispatchTest {
 protected:
  StreamDispatch() : OffscreenDispatchTest(320, 180, /*start_in_setup=*/false) {}
  void SetUp() override {
    OffscreenDispatchTest::SetUp();
    if (IsSkipped()) return;
    base.video = &video;
    start();
  }
  void give_tools() {
    shared.with_write([](runtime::SharedState& s) {
      s.tools.ytdlp = "/opt/tools/yt-dlp";
      s.tools.ffmpeg = "/opt/tools/ffmpeg";
    });
  }
  struct Seen {
    bool has_content, video_frame_active, video_loading_started, projection_window_visible;
    runtime::PlaybackState playback_state;
    runtime::RuntimeState state;
  };
  Seen state() {
    return shared.with_read([](const runtime::SharedState& s) {
      return Seen{s.current_content.has_value(), s.video_frame_active, s.video_loading_started,
                  s.projection_window_visible,   s.playback_state,     s.state};
    });
  }
  RecordingVideo video;
};

TEST_F(StreamDispatch, WithoutTheToolsEachCommandOnlyWarns) {
  test::LogCapture log;
  const auto before = state();
  send(RC::StreamYoutube{"https://watch.example/v"});
  send(RC::PreloadVideo{"https://watch.example/v"});
  EXPECT_EQ(log.find("yt-dlp or ffmpeg not found — cannot stream YouTube", log::Level::Warn).size(), 1u);
  EXPECT_EQ(log.find("yt-dlp or ffmpeg not found — cannot preload video", log::Level::Warn).size(), 1u);
  EXPECT_TRUE(log.containing("started").empty());
  EXPECT_EQ(video.spawned, 0);
  const auto after = state();
  EXPECT_EQ(after.playback_state, before.playback_state);
  EXPECT_EQ(after.state, before.state);
  EXPECT_FALSE(after.video_frame_active);
}

// The worker gets the test resolve entries as every other client does: only those pinning a
// name to loopback, never one that would send yt-dlp to another machine.
TEST_F(StreamDispatch, TheWorkerGetsOnlyTheLoopbackResolveEntries) {
  give_tools();
  shared.with_write([](runtime::SharedState& s) {
    s.config.test_resolve_overrides = {"fake.test:80:127.0.0.1", "meta.test:80:169.254.169.254",
                                       "lan.test:443:10.0.0.5"};
  });
  send(RC::StreamYoutube{"https://fake.test/v"});
  ASSERT_EQ(video.spawned, 1);
  EXPECT_EQ(video.overrides, std::vector<std::string>{"fake.test:80:127.0.0.1"});
}

TEST_F(StreamDispatch, AStreamStartsTheWorkerAndStoppingItHidesTheProjection) {
  give_tools();
  const auto picture = add_bmp_item("courtyard", 32, 16, {200, 40, 40});
  send(RC::LoadContent{picture.id});
  ASSERT_TRUE(pump_until([&] { return renderer->panorama.has_image(); }));
  send(RC::Play{});
  ASSERT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);

  test::LogCapture log;
  send(RC::StreamYoutube{"https://watch.example/v"});
  EXPECT_EQ(video.spawned, 1);
  EXPECT_EQ(video.spawned_with, "/opt/tools/yt-dlp");
  ASSERT_EQ(video.sent.size(), 1u);
  ASSERT_TRUE(video.sent[0].get_if<VideoCommand::Stream>());
  EXPECT_EQ(video.sent[0].get_if<VideoCommand::Stream>()->url, "https://watch.example/v");
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  auto s = state();
  EXPECT_FALSE(s.has_content);
  EXPECT_TRUE(s.video_frame_active);
  EXPECT_TRUE(s.video_loading_started);
  EXPECT_EQ(s.playback_state, runtime::PlaybackState::Playing);
  EXPECT_EQ(s.state, runtime::RuntimeState::Playing);
  EXPECT_EQ(log.find("YouTube streaming started").size(), 1u);

  // A preload goes to the same worker and touches nothing else.
  send(RC::PreloadVideo{"https://watch.example/next"});
  EXPECT_EQ(video.spawned, 1);
  ASSERT_EQ(video.sent.size(), 2u);
  EXPECT_EQ(video.sent[1].get_if<VideoCommand::Preload>()->url, "https://watch.example/next");
  EXPECT_EQ(log.find("Video preloading started").size(), 1u);
  EXPECT_TRUE(state().video_frame_active);

  send(RC::StopYoutube{});
  ASSERT_EQ(video.sent.size(), 3u);
  EXPECT_TRUE(video.sent[2].get_if<VideoCommand::Stop>());
  s = state();
  EXPECT_FALSE(s.video_frame_active);
  EXPECT_FALSE(s.video_loading_started);
  EXPECT_EQ(s.playback_state, runtime::PlaybackState::Stopped);
  EXPECT_EQ(s.state, runtime::RuntimeState::Stopped);
  EXPECT_FALSE(s.projection_window_visible);
  EXPECT_EQ(log.find("YouTube stream stopped").size(), 1u);
}

// The loop follows the worker: the status answer carries its position and duration, and a clip
// that ends by itself leaves the runtime state "playing" for "stopped" while the walls keep it.
TEST_F(StreamDispatch, TheStatusFollowsThePositionAndAnEndedClipStops) {
  give_tools();
  send(RC::StreamYoutube{"https://watch.example/v"});
  const auto status = [&] { return nlohmann::json::parse(api::build_status_response(shared)); };
  EXPECT_TRUE(status()["playback_time_seconds"].is_null());

  video.view = {video_stream::StreamState::Playing, false, 4.5, 10.0};
  app::follow_video_worker(services, shared, *renderer);
  EXPECT_EQ(status()["playback_time_seconds"], 4.5);
  EXPECT_EQ(status()["playback_duration_seconds"], 10.0);
  EXPECT_EQ(status()["state"], "playing");
  const auto mode = shown_mode();

  test::LogCapture log;
  video.view = {video_stream::StreamState::Ended, false, 10.0, 10.0};
  app::follow_video_worker(services, shared, *renderer);
  EXPECT_EQ(status()["state"], "stopped");
  EXPECT_EQ(status()["playback_time_seconds"], 10.0);
  auto s = state();
  EXPECT_EQ(s.playback_state, runtime::PlaybackState::Stopped);
  EXPECT_TRUE(s.video_frame_active);  // the last frame stays on the walls
  EXPECT_EQ(shown_mode(), mode);
  EXPECT_EQ(log.find("Video ended; runtime state is now stopped").size(), 1u);
  app::follow_video_worker(services, shared, *renderer);
  EXPECT_EQ(log.find("Video ended; runtime state is now stopped").size(), 1u);

  // Once no video is active the position is forgotten.
  send(RC::StopYoutube{});
  app::follow_video_worker(services, shared, *renderer);
  EXPECT_TRUE(status()["playback_time_seconds"].is_null());
}

TEST_F(StreamDispatch, PlayAfterAFailedPassStartsANewOneFromWhereItStopped) {
  give_tools();
  const auto last_seek = [&]() -> std::optional<double> {
    if (video.sent.empty()) return std::nullopt;
    const auto* seek = video.sent.back().get_if<VideoCommand::Seek>();
    return seek ? std::optional<double>(seek->seconds) : std::nullopt;
  };
  // Where the failed pass stopped, and where the new one starts: there, or at the start when the
  // position is not known.
  const std::pair<double, double> cases[] = {{4.5, 4.5}, {std::nan(""), 0.0}, {-1.0, 0.0}};
  for (const auto& [stopped_at, restart_at] : cases) {
    send(RC::StreamYoutube{"https://watch.example/v"});
    video.view = {video_stream::StreamState::Playing, false, 2.0, 10.0};
    app::follow_video_worker(services, shared, *renderer);
    video.view = {video_stream::StreamState::Error, false, stopped_at, 10.0};
    video.failed = "Video stream interrupted at 4.5 of 10.0 s: ffmpeg decoder ended by signal 9 (SIGKILL)";
    app::follow_video_worker(services, shared, *renderer);
    EXPECT_EQ(shared.with_read([](const runtime::SharedState& s) { return s.last_error; }), video.failed);
    EXPECT_EQ(state().playback_state, runtime::PlaybackState::Stopped);

    video.sent.clear();
    send(RC::Play{});
    ASSERT_EQ(last_seek(), restart_at) << stopped_at;
    const auto s = state();
    EXPECT_EQ(s.playback_state, runtime::PlaybackState::Playing);
    EXPECT_EQ(s.state, runtime::RuntimeState::Playing);
    EXPECT_TRUE(s.video_loading_started);  // the new pass is followed as a start
    EXPECT_EQ(shared.with_read([](const runtime::SharedState& st) { return st.last_error; }), std::nullopt);

    // The new pass plays: the failure is not taken over again.
    video.failed.reset();
    video.view = {video_stream::StreamState::Playing, false, restart_at + 0.5, 10.0};
    app::follow_video_worker(services, shared, *renderer);
    EXPECT_EQ(state().playback_state, runtime::PlaybackState::Playing);
    send(RC::StopYoutube{});
  }
}

}  // namespace
}  // namespace ostrel
