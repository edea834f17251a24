// Clearing the projection through the standalone dispatcher on the offscreen renderer: the
// module unload with its log line, status and hidden projection; the hand-over to the Intuiface
// player; the schedule's fall-back to black; and decodes still running when the projection is
// cleared.
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "scenes/scenes.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"
#include "support/status_capture.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using namespace std::chrono_literals;
using RC = RuntimeCommand;

using test::drain;
using test::subscribe_status;

using test::LogCapture;

constexpr std::string_view kEmptyUnloadLine =
    "Unloading active modules before Escape/module unload command: content=None, video=None, "
    "live_scene=None, "
    "objects=0, environment=false, splat=None";

// Video playback with a stream that plays once `playing` is set; counts its stops.
class FakeVideo final : public video_stream::VideoPlayback {
 public:
  std::optional<video_stream::StreamView> stream(const Worker&) const override {
    if (!playing) return std::nullopt;
    video_stream::StreamView v;
    v.state = video_stream::StreamState::Playing;
    return v;
  }
  void send(const Worker&, video_stream::VideoCommand) override {}
  void stop(const Worker&) override {
    ++stops;
    if (calls) calls->push_back("stop_video_worker");
  }
  Worker spawn(const std::filesystem::path&, const std::filesystem::path&,
               const std::vector<std::string>&) override {
    return nullptr;
  }
  video_stream::SharedFrame take_frame(const Worker&) override { return nullptr; }
  std::optional<std::string> failure(const Worker&) const override { return std::nullopt; }

  bool playing = false;
  int stops = 0;
  std::vector<std::string>* calls = nullptr;
};

scenes::LiveSceneInfo matterport_scene(std::string id, std::string title) {
  scenes::LiveSceneInfo info;
  info.provider = scenes::LiveSceneProvider::Matterport;
  info.id = std::move(id);
  info.title = std::move(title);
  return info;
}

// Scene areas with objects and an environment; records each step.
class FakeScenes final : public SceneModules {
 public:
  explicit FakeScenes(std::vector<std::string>& calls) : calls_(calls) {}
  SceneModulesSummary describe(const SharedState& s, const renderer::Renderer&) const override {
    SceneModulesSummary out;
    s.live_scene.with_read([&](const auto& l) {
      if (l) out.live_scene = "Matterport:" + l->title;
    });
    out.objects = 3;
    out.environment = true;
    return out;
  }
  void unload_object_meshes(renderer::Renderer&) override { calls_.push_back("unload_object_meshes"); }
  void clear_object_scene(SharedState&) override { calls_.push_back("clear_object_scene"); }

 private:
  std::vector<std::string>& calls_;
};

class Unload : public test::OffscreenDispatchTest {
 protected:
  Unload() : OffscreenDispatchTest(480, 270, /*start_in_setup=*/false) {}

  void SetUp() override {
    OffscreenDispatchTest::SetUp();
    if (IsSkipped()) return;
    status_rx.emplace(subscribe_status(shared));
  }

  content::ContentItem add_picture(const std::string& name) {
    return add_bmp_item(name, 32, 16, {200, 40, 40});
  }

  // A picture on screen: loaded, decoded, played.
  void show_picture(const content::ContentItem& item) {
    send(RC::LoadContent{item.id});
    ASSERT_TRUE(pump_until([&] { return !!renderer->panorama.has_image(); }));
    send(RC::Play{});
    ASSERT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);
  }

  std::optional<StatusReceiver> status_rx;
};

TEST_F(Unload, WithNothingLoadedLogsEmptyFieldsPublishesAndHides) {
  start();
  LogCapture capture;
  drain(*status_rx);
  ASSERT_TRUE(shared.with_read([](const SharedState& s) { return s.projection_window_visible; }));
  send(RC::UnloadActiveModule{});

  const auto lines = capture.containing("Unloading active modules before");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], kEmptyUnloadLine);
  EXPECT_EQ(drain(*status_rx), 1u);
  shared.with_read([](const SharedState& s) {
    EXPECT_FALSE(s.projection_window_visible);
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_EQ(s.state, RuntimeState::Stopped);
    EXPECT_EQ(s.splat_camera_position, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
  });
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
}

TEST_F(Unload, EverythingActiveIsNamedThenGone) {
  // The areas not in this build are stood in for by fakes.
  std::vector<std::string> calls;
  FakeVideo video;
  video.calls = &calls;
  FakeScenes scenes(calls);
  base.video = &video;
  base.scenes = &scenes;
  start();

  const auto item = add_picture("Lobby \"north\"\\1");
  show_picture(item);
  auto splats = std::make_shared<gaussian_splat::SplatScene>();
  splats->format = "ply";
  splats->splat_count = 3;
  splats->instances.resize(3);
  renderer::upload_splat_scene(*renderer, splats);
  video.playing = true;
  calls.clear();
  shared.with_write([](SharedState& s) {
    s.live_scene.with_write([](auto& l) { l = matterport_scene("sid-1", "T"); });
    s.video_frame_active = true;
    s.splat_camera_position = {1.0f, 0.5f, -2.0f};
    s.active_playlist = playlist::ActivePlaylist{Uuid::new_v4(), 2, {}, true};
    s.schedule_status = playlist::ScheduleStatus::Active;
  });
  drain(*status_rx);

  LogCapture capture;
  send(RC::UnloadActiveModule{});
  const auto lines = capture.containing("Unloading active modules before");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Unloading active modules before Escape/module unload command: content=Some(\"Lobby "
            "\\\"north\\\"\\\\1\"), "
            "video=Some(\"Playing\"), live_scene=Some(\"Matterport:T\"), objects=3, environment=true, "
            "splat=Some(\"3 splats (ply)\")");
  EXPECT_EQ(calls,
            (std::vector<std::string>{"stop_video_worker", "unload_object_meshes", "clear_object_scene"}));
  EXPECT_FALSE(renderer->splats.loaded().has_value());
  EXPECT_FALSE(renderer->splats.instance_buffer.has_value());
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_TRUE(!renderer->panorama.has_image());
  shared.with_read([](const SharedState& s) {
    EXPECT_FALSE(s.current_content.has_value());
    EXPECT_FALSE(s.live_scene.with_read([](const auto& l) { return l.has_value(); }));
    EXPECT_FALSE(s.active_playlist.has_value());
    EXPECT_FALSE(s.video_frame_active);
    EXPECT_EQ(s.splat_camera_position, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_EQ(s.state, RuntimeState::Stopped);
    EXPECT_EQ(s.schedule_status, playlist::ScheduleStatus::Overridden);
    EXPECT_TRUE(s.override_started_at.has_value());
    EXPECT_FALSE(s.projection_window_visible);
  });
  EXPECT_EQ(drain(*status_rx), 1u);
  // The view itself is left as it was.
  send(RC::SetYaw{40.0f});
  send(RC::UnloadActiveModule{});
  EXPECT_FLOAT_EQ(shared.with_read([](const SharedState& s) { return s.yaw_degrees; }), 40.0f);
}

TEST_F(Unload, StreetViewPanoLeavesTheProjectionButStaysCurrentInTheStatus) {
  start();
  show_picture(add_picture("pano"));  // the pano's picture, as Street View hands it over
  shared.with_write([](SharedState& s) {
    s.street_view.with_write(
        [](streetview::StreetViewState& sv) { sv.current = streetview::PanoMetadata{.pano_id = "pano-7"}; });
  });
  send(RC::UnloadActiveModule{});
  EXPECT_TRUE(!renderer->panorama.has_image());
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_FALSE(shared.with_read([](const SharedState& s) { return s.projection_window_visible; }));
  EXPECT_NE(build_status_text(shared).find("\"pano_id\":\"pano-7\""), std::string::npos);
}

TEST_F(Unload, IdleScheduleStaysIdleButTheManualActionIsRecorded) {
  start();
  shared.with_write([](SharedState& s) {
    s.pending_decision = playlist::ScheduleTarget{playlist::ScheduleTargetType::Content, Uuid::new_v4()};
  });
  send(RC::UnloadActiveModule{});
  shared.with_read([](const SharedState& s) {
    EXPECT_EQ(s.schedule_status, playlist::ScheduleStatus::Idle);
    EXPECT_FALSE(s.override_started_at.has_value());
    EXPECT_TRUE(s.last_manual_action_at.has_value());
    EXPECT_FALSE(s.pending_decision.has_value());
  });
}

TEST_F(Unload, PictureStillDecodingNeverComesBack) {
  start();
  const auto item = add_picture("late");
  LogCapture capture("debug");
  send(RC::LoadContent{item.id});
  send(RC::Play{});  // asked to show as soon as it is decoded
  send(RC::UnloadActiveModule{});
  // The decode either notices before it sends or its picture is dropped on arrival.
  ASSERT_TRUE(pump_until([&] { return !capture.containing("newer content load replaced it").empty(); }));
  EXPECT_FALSE(renderer->panorama.textures.has_value());
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  shared.with_read([](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
  });
}

TEST_F(Unload, WizardLaunchReasonIsNamed) {
  start();
  LogCapture capture;
  unload_active_modules(services, shared, *renderer, "inline calibration wizard launch");
  const auto lines = capture.containing("Unloading active modules before inline calibration wizard launch: ");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Unload, YieldToIntuifacePlayerClearsNativeContent) {
  FakeVideo video;
  base.video = &video;
  start();
  show_picture(add_picture("shown"));
  video.stops = 0;
  shared.with_write([](SharedState& s) {
    s.splat_camera_position = {0.0f, 0.0f, 3.0f};
    s.live_scene.with_write([](auto& l) { l = matterport_scene("sid-2", "Loft"); });
    s.schedule_status = playlist::ScheduleStatus::Active;
  });
  drain(*status_rx);

  send(RC::YieldToIntuifacePlayer{});
  EXPECT_EQ(video.stops, 1);
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_TRUE(!renderer->panorama.has_image());
  shared.with_read([](const SharedState& s) {
    EXPECT_FALSE(s.live_scene.with_read([](const auto& l) { return l.has_value(); }));
    EXPECT_FALSE(s.current_content.has_value());
    EXPECT_EQ(s.splat_camera_position, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_EQ(s.state, RuntimeState::Stopped);
    EXPECT_EQ(s.schedule_status, playlist::ScheduleStatus::Overridden);
    EXPECT_FALSE(s.projection_window_visible);
  });
  EXPECT_EQ(drain(*status_rx), 1u);
}

TEST_F(Unload, FallBackToBlackLeavesTheStatesIdle) {
  FakeVideo video;
  base.video = &video;
  start();
  show_picture(add_picture("scheduled"));
  video.stops = 0;
  drain(*status_rx);

  fall_back_to_black(services, shared, *renderer);
  EXPECT_EQ(video.stops, 1);
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_TRUE(!renderer->panorama.has_image());
  shared.with_read([](const SharedState& s) {
    EXPECT_FALSE(s.current_content.has_value());
    EXPECT_EQ(s.playback_state, PlaybackState::Idle);
    EXPECT_EQ(s.state, RuntimeState::Idle);
  });
  // The schedule's own step publishes nothing; its caller decides.
  EXPECT_EQ(drain(*status_rx), 0u);
}

}  // namespace
}  // namespace ostrel::app
