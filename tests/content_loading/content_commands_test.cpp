// Library content through the standalone dispatcher on the offscreen renderer: a picture is
// loaded, decoded in the background, staged hidden, and shown on every wall by Play; failures,
// superseded decodes, oversized pictures and non-finite view values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/dispatch.h"
#include "app/loop_message.h"
#include "renderer/renderer.h"
#include "support/offscreen_dispatch.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using namespace std::chrono_literals;
using RC = RuntimeCommand;

class ContentCommands : public test::OffscreenDispatchTest {
 protected:
  ContentCommands() : OffscreenDispatchTest(960, 540) {}

  bool picture_uploaded() const { return renderer->panorama.textures.has_value(); }

  std::array<int, 3> centre_colour(profile::SurfaceRole role) {
    const auto c =
        test::surface_centre_colour(*renderer, draw_equirect(), role).value_or(test::Rgb{-1, -1, -1});
    return {c.r, c.g, c.b};
  }
};

TEST_F(ContentCommands, LoadedPictureIsStagedHiddenThenPlayShowsItOnEveryWall) {
  const auto item = add_bmp_item("orange", 64, 32, {255, 128, 0});
  send(RC::LoadContent{item.id});
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  shared.with_read([&](const SharedState& s) {
    ASSERT_TRUE(s.current_content.has_value());
    EXPECT_EQ(s.current_content->id, item.id);
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
  });
  ASSERT_TRUE(pump_until([&] { return picture_uploaded(); }));
  // Staged: uploaded but not drawn.
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.state; }), RuntimeState::Stopped);

  send(RC::Play{});
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);
  shared.with_read([&](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Playing);
    EXPECT_EQ(s.state, RuntimeState::Playing);
    EXPECT_TRUE(s.projection_window_visible);
  });
  for (auto role :
       {profile::SurfaceRole::LeftWall, profile::SurfaceRole::FrontWall, profile::SurfaceRole::RightWall}) {
    const auto c = centre_colour(role);
    EXPECT_GT(c[0], 200) << profile::surface_role_display_text(role);
    EXPECT_NEAR(c[1], 128, 50) << profile::surface_role_display_text(role);
    EXPECT_LT(c[2], 40) << profile::surface_role_display_text(role);
  }

  send(RC::Pause{});
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.playback_state; }), PlaybackState::Paused);
  send(RC::Stop{});
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  shared.with_read([&](const SharedState& s) {
    EXPECT_EQ(s.playback_state, PlaybackState::Stopped);
    EXPECT_FALSE(s.projection_window_visible);
  });
}

TEST_F(ContentCommands, PlayBeforeTheDecodeEndsShowsThePictureWhenItArrives) {
  const auto item = add_bmp_item("green", 32, 16, {0, 255, 0});
  send(RC::LoadContent{item.id});
  send(RC::Play{});
  ASSERT_TRUE(pump_until([&] { return picture_uploaded(); }));
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);
  EXPECT_EQ(shared.with_read([](const SharedState& s) { return s.playback_state; }), PlaybackState::Playing);
}

TEST_F(ContentCommands, MissingFileRecordsTheFailureAndSendsNothing) {
  const auto item = add_bmp_item("absent", 0, 0, {});
  send(RC::LoadContent{item.id});
  ASSERT_TRUE(pump_until(
      [&] { return shared.with_read([](const SharedState& s) { return s.last_error.has_value(); }); }));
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
  auto old_picture =
      std::make_shared<image::EquirectImage>(image::EquirectImage{4, 2, image::PixelBytes(32, 255)});
  loads.note_delivery(old_picture.get(), old_stamp);
  loads.begin_load();  // a newer load started before the old picture was dispatched
  send(loop_message(ApplyDecodedImage{old_picture, 0.0f, true}));
  EXPECT_FALSE(picture_uploaded());

  // The newest load's picture is applied.
  const std::uint64_t stamp = loads.begin_load();
  auto picture =
      std::make_shared<image::EquirectImage>(image::EquirectImage{4, 2, image::PixelBytes(32, 128)});
  loads.note_delivery(picture.get(), stamp);
  send(loop_message(ApplyDecodedImage{picture, 15.0f, true}));
  ASSERT_TRUE(picture_uploaded());
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::Equirect);
  EXPECT_FLOAT_EQ(shown_yaw_offset(), 15.0f);
}

TEST_F(ContentCommands, OversizedPictureIsScaledToTheTextureLimit) {
  const std::uint32_t limit = renderer->device.limits().max_texture_dimension_2d;
  const auto item = add_bmp_item("wide", limit + 64, 2, {10, 20, 30});
  send(RC::LoadContent{item.id});
  ASSERT_TRUE(pump_until([&] { return picture_uploaded(); }));
  EXPECT_LE(renderer->panorama.textures->current.size().width, limit);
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
  // A finite eye level beyond the range is still clamped.
  send(RC::SetEyeLevel{4.0f});
  EXPECT_FLOAT_EQ(shared.with_read([](const SharedState& s) { return s.eye_level_offset_m; }), 1.5f);
}

}  // namespace
}  // namespace ostrel::app

#include "support/log_capture.h"

namespace ostrel::app {
namespace {

TEST_F(ContentCommands, CommandsTheLoopTakesFirstChangeNothingInTheDispatcher) {
  test::LogCapture log("debug");
  const auto what = [&] {
    return shared.with_read([](const SharedState& s) { return std::pair{s.state, s.playback_state}; });
  };
  const auto before = what();
  send(RC::OpenCalibrationWizard{});  // the window loop takes both before the dispatcher
  send(RC::YoutubeSearchResults{});
  EXPECT_TRUE(log.find("", log::Level::Warn).empty());
  EXPECT_EQ(what(), before);
}

TEST_F(ContentCommands, NonFiniteViewValuesAreLoggedByMemberAndChangeNothing) {
  test::LogCapture log;
  send(RC::SetContentZoom{std::numeric_limits<float>::infinity()});
  send(RC::TouchStart{std::numeric_limits<double>::quiet_NaN(), 10.0});
  const auto lines = log.find("is not a finite number", log::Level::Warn);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Ignored SetContentZoom command: `zoom` is not a finite number");
  EXPECT_EQ(lines[1], "Ignored TouchStart command: `x` is not a finite number");
  EXPECT_TRUE(log.find("locked to calibrated").empty());
  EXPECT_FALSE(shared.with_read([](const SharedState& s) { return s.pointer_drag.active; }));
}

}  // namespace
}  // namespace ostrel::app
