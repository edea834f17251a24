// Clearing the projection through the standalone dispatcher on the offscreen renderer: the
// module unload with its log line, status and hidden projection; the hand-over to the Intuiface
// player; the schedule's fall-back to black; and decodes still running when the projection is
// cleared.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/dispatch.h"
#include "app/status_push.h"
#include "renderer/renderer.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using RC = RuntimeCommand;

// The status broadcast of this test program; the slot is process-wide and set once.
StatusBroadcast& test_broadcast() {
  static StatusBroadcast broadcast(kStatusBroadcastCapacity);
  static const bool installed = install_status_broadcast(broadcast);
  (void)installed;
  return broadcast;
}

std::size_t drain(StatusReceiver& rx) {
  std::size_t n = 0;
  while (rx.try_recv().status == StatusBroadcast::RecvStatus::Ok) ++n;
  return n;
}

// Collects the log lines while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    log::set_filter(filter);
    log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(target), std::string(message)});
    });
  }
  ~LogCapture() {
    log::set_capture({});
    log::set_filter("info");
  }
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> containing(std::string_view part) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.message.find(part) != std::string::npos) out.push_back(l.message);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// A plain 24-bit BMP of one colour.
void write_bmp(const std::filesystem::path& file, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
  const std::uint32_t row = (w * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + row * h;
  std::vector<std::uint8_t> out(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  out[26] = 1;
  out[28] = 24;
  put32(34, row * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = 54 + std::size_t{y} * row + x * 3;
      out[i] = rgb[2];
      out[i + 1] = rgb[1];
      out[i + 2] = rgb[0];
    }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

constexpr std::string_view kEmptyUnloadLine =
    "Unloading active modules before Escape/module unload command: content=None, video=None, live_scene=None, "
    "objects=0, environment=false, splat=None";

class Unload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = renderer::Renderer::create_offscreen(profile::three_wall_room_profile(), 480, 270);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
    shared = make_shared_state(config::Config{}, runtime::DataPaths::from_data_dir(dir.path()),
                               config::RuntimeMode::Standalone);
    auto [tx, rx] = make_runtime_command_channel();
    receiver.emplace(std::move(rx));
    shared.with_write([&](SharedState& s) { s.image_cmd_tx = tx; });
    status_rx.emplace(test_broadcast().subscribe());
  }

  // Fills in the defaults (after a test has set the seams it wants to watch).
  void start() {
    services = base.with_defaults();
    ctx.emplace(DispatchContext{shared, *renderer, services, exit_requested, nullptr});
  }

  content::ContentItem add_picture(const std::string& name) {
    content::ContentItem item;
    item.id = Uuid::new_v4();
    item.title = name;
    item.local_path = (dir.path() / (name + ".bmp")).string();
    write_bmp(item.local_path, 32, 16, {200, 40, 40});
    shared.with_write([&](SharedState& s) { s.library.push_back(item); });
    return item;
  }

  void send(RuntimeCommand c) { handle_runtime_command(std::move(c), *ctx); }

  // Dispatches commands arriving from the decode threads until `done` holds (or 10 s pass).
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (auto c = receiver->recv_for(10ms)) handle_runtime_command(std::move(*c), *ctx);
    }
    return true;
  }

  // A picture on screen: loaded, decoded, played.
  void show_picture(const content::ContentItem& item) {
    send(RC::LoadContent{item.id});
    ASSERT_TRUE(pump_until([&] { return !renderer->sphere_bind_groups.empty(); }));
    send(RC::Play{});
    ASSERT_EQ(renderer->content_mode, renderer::RenderContentMode::Equirect);
  }

  test::TempDir dir;
  std::optional<renderer::Renderer> renderer;
  SharedStateHandle shared = SharedStateHandle::make();
  std::optional<RuntimeCommandReceiver> receiver;
  std::optional<StatusReceiver> status_rx;
  LoopServices base;
  LoopServices services;
  bool exit_requested = false;
  std::optional<DispatchContext> ctx;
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
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
}

TEST_F(Unload, EverythingActiveIsNamedThenGone) {
  // The areas not in this build answer through their seams.
  std::vector<std::string> calls;
  bool video_playing = false;  // set once the picture is on screen
  base.video_stream = [&](const SharedStateHandle&) -> std::optional<VideoStreamView> {
    if (!video_playing) return std::nullopt;
    VideoStreamView v;
    v.phase = VideoStreamView::Phase::Playing;
    v.stream_idle = false;
    v.state_name = "Playing";
    return v;
  };
  base.stop_video_worker = [&](const SharedStateHandle& state, bool clear) {
    calls.push_back(clear ? "stop_video_worker(clear)" : "stop_video_worker");
    state.with_write([&](SharedState& s) {
      s.video_frame_active = false;
      s.video_loading_started = false;
      if (clear) s.current_content.reset();
    });
  };
  base.describe_scene_modules = [](const SharedState& s, const renderer::Renderer&) {
    SceneModulesSummary out;
    s.live_scene.with_read([&](const auto& l) {
      if (l) out.live_scene = "Matterport:" + l->title;
    });
    out.objects = 3;
    out.environment = true;
    out.splat = "120000 splats (ply)";
    return out;
  };
  base.clear_splat_scene = [&](renderer::Renderer& r) {
    calls.push_back("clear_splat_scene");
    r.splat_camera_position = {0.0f, 0.0f, 0.0f};
  };
  base.unload_object_meshes = [&](renderer::Renderer&) { calls.push_back("unload_object_meshes"); };
  base.clear_object_scene = [&](SharedState&) { calls.push_back("clear_object_scene"); };
  start();

  const auto item = add_picture("Lobby \"north\"\\1");
  show_picture(item);
  video_playing = true;
  calls.clear();
  renderer->splat_camera_position = {1.0f, 0.5f, -2.0f};
  shared.with_write([](SharedState& s) {
    s.live_scene.with_write([](auto& l) { l = scenes::LiveSceneInfo{"sid-1", "T"}; });
    s.video_frame_active = true;
    s.splat_camera_position = {1.0f, 0.5f, -2.0f};
    s.active_playlist = content::ActivePlaylist{"pl-1", 2, {}, true};
    s.schedule_status = content::ScheduleStatus::Active;
  });
  drain(*status_rx);

  LogCapture capture;
  send(RC::UnloadActiveModule{});
  const auto lines = capture.containing("Unloading active modules before");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Unloading active modules before Escape/module unload command: content=Some(\"Lobby \\\"north\\\"\\\\1\"), "
            "video=Some(\"Playing\"), live_scene=Some(\"Matterport:T\"), objects=3, environment=true, "
            "splat=Some(\"120000 splats (ply)\")");
  EXPECT_EQ(calls, (std::vector<std::string>{"stop_video_worker(clear)", "clear_splat_scene", "unload_object_meshes",
                                             "clear_object_scene"}));
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  EXPECT_TRUE(renderer->sphere_bind_groups.empty());
  shared.with_read([](const SharedState& s) {
    EXPECT_FALSE(s.current_content.has_value());
    EXPECT_FALSE(s.live_scene.with_read([](const auto& l) { return l.has_value(); }));
    EXPECT_FALSE(s.active_playlist.has_value());
    EXPECT_FALSE(s.video_frame_active);
    EXPECT_EQ(s.splat_camera_position, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_EQ(s.state, RuntimeState::Stopped);
    EXPECT_EQ(s.schedule_status, content::ScheduleStatus::Overridden);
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
    s.street_view.with_write([](streetview::StreetViewState& sv) { sv.pano_id = "pano-7"; });
  });
  send(RC::UnloadActiveModule{});
  EXPECT_TRUE(renderer->sphere_bind_groups.empty());
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  EXPECT_FALSE(shared.with_read([](const SharedState& s) { return s.projection_window_visible; }));
  EXPECT_NE(build_status_text(shared).find("\"pano_id\":\"pano-7\""), std::string::npos);
}

TEST_F(Unload, IdleScheduleStaysIdleButTheManualActionIsRecorded) {
  start();
  shared.with_write([](SharedState& s) { s.deferred_schedule_target = content::ScheduleTarget{"content", "x"}; });
  send(RC::UnloadActiveModule{});
  shared.with_read([](const SharedState& s) {
    EXPECT_EQ(s.schedule_status, content::ScheduleStatus::Idle);
    EXPECT_FALSE(s.override_started_at.has_value());
    EXPECT_TRUE(s.last_manual_action_at.has_value());
    EXPECT_FALSE(s.deferred_schedule_target.has_value());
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
  EXPECT_FALSE(renderer->equirect_textures.has_value());
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  shared.with_read([](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
  });
}

TEST_F(Unload, WizardLaunchReasonIsNamed) {
  start();
  LogCapture capture;
  services.unload_active_modules(shared, *renderer, "inline calibration wizard launch");
  const auto lines = capture.containing("Unloading active modules before inline calibration wizard launch: ");
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(Unload, YieldToIntuifacePlayerClearsNativeContent) {
  std::vector<bool> stops;
  base.stop_video_worker = [&](const SharedStateHandle& state, bool clear) {
    stops.push_back(clear);
    if (clear) state.with_write([](SharedState& s) { s.current_content.reset(); });
  };
  start();
  show_picture(add_picture("shown"));
  stops.clear();
  renderer->splat_camera_position = {0.0f, 0.0f, 3.0f};
  shared.with_write([](SharedState& s) {
    s.live_scene.with_write([](auto& l) { l = scenes::LiveSceneInfo{"sid-2", "Loft"}; });
    s.schedule_status = content::ScheduleStatus::Active;
  });
  drain(*status_rx);

  send(RC::YieldToIntuifacePlayer{});
  EXPECT_EQ(stops, std::vector<bool>{true});
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  EXPECT_TRUE(renderer->sphere_bind_groups.empty());
  EXPECT_EQ(renderer->splat_camera_position, (renderer::Vec3{0.0f, 0.0f, 0.0f}));
  shared.with_read([](const SharedState& s) {
    EXPECT_FALSE(s.live_scene.with_read([](const auto& l) { return l.has_value(); }));
    EXPECT_FALSE(s.current_content.has_value());
    EXPECT_EQ(s.splat_camera_position, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_EQ(s.state, RuntimeState::Stopped);
    EXPECT_EQ(s.schedule_status, content::ScheduleStatus::Overridden);
    EXPECT_FALSE(s.projection_window_visible);
  });
  EXPECT_EQ(drain(*status_rx), 1u);
}

TEST_F(Unload, FallBackToBlackLeavesTheStatesIdle) {
  std::vector<bool> stops;
  base.stop_video_worker = [&](const SharedStateHandle& state, bool clear) {
    stops.push_back(clear);
    if (clear) state.with_write([](SharedState& s) { s.current_content.reset(); });
  };
  start();
  show_picture(add_picture("scheduled"));
  stops.clear();
  drain(*status_rx);

  services.fall_back_to_black(shared, *renderer);
  EXPECT_EQ(stops, std::vector<bool>{true});
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  EXPECT_TRUE(renderer->sphere_bind_groups.empty());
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
