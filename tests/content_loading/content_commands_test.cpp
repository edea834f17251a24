// Library content through the standalone dispatcher on the offscreen renderer: a picture is
// loaded, decoded in the background, staged hidden, and shown on every wall by Play; failures,
// superseded decodes, oversized pictures and non-finite view values.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "app/dispatch.h"
#include "renderer/renderer.h"
#include "support/temp_dir.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;
using RC = RuntimeCommand;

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

class ContentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = renderer::Renderer::create_offscreen(profile::three_wall_room_profile(), kWidth, kHeight);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
    shared = make_shared_state(config::Config{}, runtime::DataPaths::from_data_dir(dir.path()),
                               config::RuntimeMode::Standalone);
    auto [tx, rx] = make_runtime_command_channel();
    receiver.emplace(std::move(rx));
    shared.with_write([&](SharedState& s) { s.image_cmd_tx = tx; });
    services = LoopServices{}.with_defaults();
    ctx.emplace(DispatchContext{shared, *renderer, services, exit_requested, nullptr});
  }

  content::ContentItem add_item(const std::string& name, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> rgb) {
    content::ContentItem item;
    item.id = Uuid::new_v4();
    item.title = name;
    item.local_path = (dir.path() / (name + ".bmp")).string();
    if (w > 0) write_bmp(item.local_path, w, h, rgb);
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

  bool picture_uploaded() const { return renderer->equirect_textures.has_value(); }

  std::array<int, 3> centre_colour(profile::SurfaceRole role) {
    auto encoder = renderer->device.create_command_encoder("frame_enc");
    renderer::render_equirect(*renderer, renderer->offscreen_target_view(), encoder);
    renderer->queue.submit(std::move(encoder));
    const auto px = renderer->queue.read_texture(*renderer->offscreen_target);
    for (const auto* s : renderer->enabled_surfaces())
      if (s->role == role) {
        const auto vp = renderer::surface_viewport_px(*renderer, *s);
        const std::size_t i =
            (static_cast<std::size_t>(vp[1] + vp[3] / 2) * kWidth + static_cast<std::size_t>(vp[0] + vp[2] / 2)) * 4;
        return {px[i], px[i + 1], px[i + 2]};
      }
    return {-1, -1, -1};
  }

  static constexpr std::uint32_t kWidth = 960;
  static constexpr std::uint32_t kHeight = 540;
  test::TempDir dir;
  std::optional<renderer::Renderer> renderer;
  SharedStateHandle shared = SharedStateHandle::make();
  std::optional<RuntimeCommandReceiver> receiver;
  LoopServices services;
  bool exit_requested = false;
  std::optional<DispatchContext> ctx;
};

TEST_F(ContentCommands, LoadedPictureIsStagedHiddenThenPlayShowsItOnEveryWall) {
  const auto item = add_item("orange", 64, 32, {255, 128, 0});
  send(RC::LoadContent{item.id});
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  shared.with_read([&](const SharedState& s) {
    ASSERT_TRUE(s.current_content.has_value());
    EXPECT_EQ(s.current_content->id, item.id);
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
  });
  ASSERT_TRUE(pump_until([&] { return picture_uploaded(); }));
  // Staged: uploaded but not drawn.
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.state; }), RuntimeState::Stopped);

  send(RC::Play{});
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::Equirect);
  shared.with_read([&](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Playing);
    EXPECT_EQ(s.state, RuntimeState::Playing);
    EXPECT_TRUE(s.projection_window_visible);
  });
  for (auto role : {profile::SurfaceRole::LeftWall, profile::SurfaceRole::FrontWall, profile::SurfaceRole::RightWall}) {
    const auto c = centre_colour(role);
    EXPECT_GT(c[0], 200) << profile::surface_role_display_text(role);
    EXPECT_NEAR(c[1], 128, 50) << profile::surface_role_display_text(role);
    EXPECT_LT(c[2], 40) << profile::surface_role_display_text(role);
  }

  send(RC::Pause{});
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.playback_state; }), PlaybackState::Paused);
  send(RC::Stop{});
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::None);
  shared.with_read([&](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
  });
}

TEST_F(ContentCommands, PlayBeforeTheDecodeEndsShowsThePictureWhenItArrives) {
  const auto item = add_item("green", 32, 16, {0, 255, 0});
  send(RC::LoadContent{item.id});
  send(RC::Play{});
  ASSERT_TRUE(pump_until([&] { return picture_uploaded(); }));
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::Equirect);
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.playback_state; }), PlaybackState::Playing);
}

TEST_F(ContentCommands, MissingFileRecordsTheFailureAndSendsNothing) {
  const auto item = add_item("absent", 0, 0, {});
  send(RC::LoadContent{item.id});
  ASSERT_TRUE(pump_until([&] { return shared.with_read([](const SharedState& s) { return s.last_error.has_value(); }); }));
  const auto error = shared.with_read([](const SharedState& s) { return *s.last_error; });
  EXPECT_EQ(error.rfind("Cannot load " + item.local_path + ": ", 0), 0u) << error;
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.playback_state; }), PlaybackState::Stopped);
  EXPECT_FALSE(receiver->try_recv().has_value());
  EXPECT_FALSE(picture_uploaded());
}

TEST_F(ContentCommands, UnknownIdChangesNothing) {
  send(RC::LoadContent{Uuid::new_v4()});
  shared.with_read([](const SharedState& s) {
    EXPECT_FALSE(s.current_content.has_value());
    EXPECT_TRUE(s.projection_window_visible);
  });
  // Play with nothing loaded changes nothing either.
  send(RC::Play{});
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.playback_state; }), PlaybackState::Idle);
}

TEST_F(ContentCommands, PictureOfASupersededLoadIsNeverShown) {
  auto& loads = *services.content_loads;
  const std::uint64_t old_stamp = loads.begin_load();
  auto old_picture = std::make_shared<EquirectImage>(EquirectImage{4, 2, std::vector<std::uint8_t>(32, 255)});
  loads.note_delivery(old_picture.get(), old_stamp);
  loads.begin_load();  // a newer load started before the old picture was dispatched
  send(RC::ApplyDecodedImage{old_picture, 0.0f, true});
  EXPECT_FALSE(picture_uploaded());

  // The newest load's picture is applied.
  const std::uint64_t stamp = loads.begin_load();
  auto picture = std::make_shared<EquirectImage>(EquirectImage{4, 2, std::vector<std::uint8_t>(32, 128)});
  loads.note_delivery(picture.get(), stamp);
  send(RC::ApplyDecodedImage{picture, 15.0f, true});
  ASSERT_TRUE(picture_uploaded());
  EXPECT_EQ(renderer->content_mode, renderer::RenderContentMode::Equirect);
  EXPECT_FLOAT_EQ(renderer->content_yaw_offset_degrees, 15.0f);
}

TEST_F(ContentCommands, OversizedPictureIsScaledToTheTextureLimit) {
  const std::uint32_t limit = renderer->device.limits().max_texture_dimension_2d;
  const auto item = add_item("wide", limit + 64, 2, {10, 20, 30});
  send(RC::LoadContent{item.id});
  ASSERT_TRUE(pump_until([&] { return picture_uploaded(); }));
  EXPECT_LE(renderer->equirect_textures->current.size().width, limit);
}

TEST_F(ContentCommands, NonFiniteViewValuesAreIgnored) {
  send(RC::SetYaw{30.0f});
  send(RC::PitchDelta{10.0f});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  send(RC::SetYaw{nan});
  send(RC::YawDelta{inf});
  send(RC::PitchDelta{nan});
  send(RC::TouchDelta{std::numeric_limits<double>::infinity(), 1920.0});
  shared.with_read([](const SharedState& s) {
    EXPECT_FLOAT_EQ(s.yaw_degrees, 30.0f);
    EXPECT_FLOAT_EQ(s.pitch_degrees, 10.0f);
  });
  EXPECT_FLOAT_EQ(renderer->yaw_degrees, 30.0f);
  EXPECT_FLOAT_EQ(renderer->pitch_degrees, 10.0f);
}

}  // namespace
}  // namespace ostrel::app

namespace ostrel::app {
namespace {

TEST_F(ContentCommands, ViewValuesThatWouldNotStayFiniteAreIgnored) {
  send(RC::SetEyeLevel{0.5f});
  send(RC::SetEyeLevel{std::numeric_limits<float>::quiet_NaN()});
  send(RC::SetEyeLevel{std::numeric_limits<float>::infinity()});
  send(RC::SetYaw{3.0e38f});
  send(RC::YawDelta{3.0e38f});  // the sum leaves the f32 range
  send(RC::TouchDelta{1.0e300, 1920.0});
  shared.with_read([](const SharedState& s) {
    EXPECT_FLOAT_EQ(s.eye_level_offset_m, 0.5f);
    EXPECT_FLOAT_EQ(s.yaw_degrees, 3.0e38f);
  });
  EXPECT_FLOAT_EQ(renderer->eye_level_offset_m, 0.5f);
  EXPECT_FLOAT_EQ(renderer->yaw_degrees, 3.0e38f);
  // A finite eye level beyond the range is still clamped.
  send(RC::SetEyeLevel{4.0f});
  EXPECT_FLOAT_EQ(renderer->eye_level_offset_m, 1.5f);
}

}  // namespace
}  // namespace ostrel::app
