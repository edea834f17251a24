// The panorama pass on the offscreen renderer: a four-band panorama lands on the walls where the
// view looks, yaw turns it, short buffers are refused, and the second image fades in.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "renderer/renderer.h"
#include "support/offscreen_frames.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 540;
constexpr std::uint32_t kPanoW = 64;
constexpr std::uint32_t kPanoH = 32;

using test::near;
using test::Rgb;

// Bands from the left edge (behind, turning left): blue, red, green, yellow. The middle column
// (straight ahead) is where red meets green, so the front wall's centre sits on the boundary;
// a panorama shifted by an eighth puts a band's centre straight ahead instead.
std::vector<std::uint8_t> banded(const std::array<Rgb, 4>& colours, std::uint32_t shift_columns) {
  return test::banded_panorama(kPanoW, kPanoH, colours, shift_columns);
}

constexpr std::array<Rgb, 4> kBands{{{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}}};

class EquirectDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Renderer::create_offscreen(wizard::three_wall_room_profile(), kWidth, kHeight);
    if (!created) GTEST_SKIP() << "no offscreen renderer here: " << created.error();
    renderer.emplace(std::move(*created));
  }

  std::vector<std::uint8_t> draw() { return test::draw_equirect_frame(*renderer, view); }

  // The centre pixel of an enabled surface's viewport.
  Rgb centre_of(const std::vector<std::uint8_t>& px, profile::SurfaceRole role) const {
    const auto c = test::surface_centre_colour(*renderer, px, role);
    if (!c) ADD_FAILURE() << "no surface of that role";
    return c.value_or(Rgb{});
  }

  std::optional<Renderer> renderer;
  FrameView view;  // what the frames are drawn from
};

TEST_F(EquirectDisplay, FrontWallCentreShowsTheMiddleColumnAndYawTurnsIt) {
  // Shift by an eighth so that the middle column is inside the green band (the third).
  const auto px = banded(kBands, kPanoW / 8);
  auto loaded = load_equirect_image(*renderer, kPanoW, kPanoH, px);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, ImageTransition::Instant);
  EXPECT_EQ(renderer->content_mode(), RenderContentMode::Equirect);
  EXPECT_EQ(renderer->panorama.bind_groups.size(), renderer->enabled_surfaces().size());

  const Rgb middle{px[(std::size_t{kPanoH / 2} * kPanoW + kPanoW / 2) * 4],
                   px[(std::size_t{kPanoH / 2} * kPanoW + kPanoW / 2) * 4 + 1],
                   px[(std::size_t{kPanoH / 2} * kPanoW + kPanoW / 2) * 4 + 2]};
  auto frame = draw();
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), middle));
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), {0, 255, 0}));
  // Left of straight ahead (u 0.25) is the red band's centre; right (u 0.75) the yellow one's.
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::LeftWall), {255, 0, 0}));
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::RightWall), {255, 255, 0}));
  auto journal = renderer->device.take_pass_journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().label, "sphere_all");
  EXPECT_EQ(journal.back().draws, renderer->enabled_surfaces().size());

  // Turning the view by 90 degrees brings the left band to the front wall.
  view.yaw_degrees = 90.0f;
  frame = draw();
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), {255, 0, 0}));
}

TEST_F(EquirectDisplay, RefusesShortBuffersAndBadSizesWithoutChangingAnything) {
  const auto px = banded(kBands, 0);
  const std::uint32_t too_big = renderer->device.limits().max_texture_dimension_2d + 1;
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  for (const Case c : {Case{kPanoW, kPanoH, px.size() - 1}, Case{0, kPanoH, px.size()},
                       Case{kPanoW, 0, px.size()}, Case{too_big, 1, px.size()}}) {
    auto r = load_equirect_image(*renderer, c.w, c.h, std::span(px).first(c.bytes));
    EXPECT_FALSE(r.has_value()) << c.w << "x" << c.h;
  }
  EXPECT_FALSE(renderer->panorama.textures.has_value());
  EXPECT_TRUE(renderer->panorama.bind_groups.empty());
  EXPECT_NE(renderer->content_mode(), RenderContentMode::Equirect);
  // Without an image the pass draws nothing.
  draw();
  for (const auto& pass : renderer->device.take_pass_journal()) EXPECT_NE(pass.label, "sphere_all");
}

TEST_F(EquirectDisplay, SecondImageFadesInThenReleasesThePrevious) {
  ASSERT_TRUE(load_equirect_image(*renderer, kPanoW, kPanoH, banded(kBands, kPanoW / 8)).has_value());
  const std::array<Rgb, 4> white{{{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}}};
  auto second = load_equirect_image(*renderer, kPanoW, kPanoH, banded(white, 0));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, ImageTransition::FadeIn);
  EXPECT_TRUE(renderer->panorama.textures->previous.has_value());
  // Hold the fade at its start however slow this machine is.
  renderer->panorama.transition.transition_start =
      EquirectTransitionState::Clock::now() + std::chrono::hours(1);
  draw();
  auto journal = renderer->device.take_pass_journal();
  ASSERT_FALSE(journal.empty());
  // Main spheres plus the outgoing overlay while the fade runs.
  EXPECT_EQ(journal.back().draws, 2 * renderer->enabled_surfaces().size());

  // Once the fade time has passed the previous image is released and only white shows.
  renderer->panorama.transition.transition_start =
      EquirectTransitionState::Clock::now() - std::chrono::seconds(1);
  const auto frame = draw();
  EXPECT_FALSE(renderer->panorama.textures->previous.has_value());
  EXPECT_TRUE(near(centre_of(frame, profile::SurfaceRole::FrontWall), {255, 255, 255}));

  clear_content(*renderer);
  EXPECT_EQ(renderer->content_mode(), RenderContentMode::None);
  EXPECT_TRUE(renderer->panorama.bind_groups.empty());
  EXPECT_TRUE(renderer->panorama.textures.has_value());
}

// A load during a fade lets the fade's outgoing picture go: two pictures at most are held.
TEST_F(EquirectDisplay, ALoadDuringAFadeReleasesTheOutgoingPicture) {
  ASSERT_TRUE(load_equirect_image(*renderer, kPanoW, kPanoH, banded(kBands, 0)).has_value());
  const std::weak_ptr<gpu::detail::TextureState> first = renderer->panorama.textures->current.state();
  ASSERT_TRUE(load_equirect_image(*renderer, kPanoW, kPanoH, banded(kBands, kPanoW / 8)).has_value());
  const std::weak_ptr<gpu::detail::TextureState> second = renderer->panorama.textures->current.state();
  EXPECT_FALSE(first.expired());  // fading out
  ASSERT_TRUE(load_equirect_image(*renderer, kPanoW, kPanoH, banded(kBands, kPanoW / 4)).has_value());
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(renderer->panorama.textures->previous->state(), second.lock());
  renderer->panorama.transition.transition_start =
      EquirectTransitionState::Clock::now() + std::chrono::hours(1);
  draw();
  EXPECT_EQ(renderer->device.take_pass_journal().back().draws, 2 * renderer->enabled_surfaces().size());
}

}  // namespace
}  // namespace ostrel::renderer
