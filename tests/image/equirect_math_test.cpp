#include "renderer/equirect_math.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numeric>

namespace ostrel::renderer {
namespace {

using Clock = EquirectTransitionState::Clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;

Clock::time_point at(Clock::time_point base, double seconds) {
  return base + duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(DirectionToEquirect, CardinalDirections) {
  struct Case {
    EquirectDir d;
    float u;
    float v;
  };
  const Case cases[] = {
      {{0, 0, -1}, 0.5f, 0.5f},   // straight ahead
      {{1, 0, 0}, 0.75f, 0.5f},   // right
      {{-1, 0, 0}, 0.25f, 0.5f},  // left
      {{0, 1, 0}, -1.0f, 0.0f},   // up (u is arbitrary at a pole)
      {{0, -1, 0}, -1.0f, 1.0f},  // down
      {{0, 2, 0}, -1.0f, 0.0f},   // y clamped before asin
      {{0.7071068f, 0, -0.7071068f}, 0.625f, 0.5f},
  };
  for (const Case& c : cases) {
    const EquirectUv uv = direction_to_equirect(c.d);
    if (c.u >= 0.0f) {
      EXPECT_NEAR(uv.u, c.u, 1e-6) << c.d.x << "," << c.d.y << "," << c.d.z;
    }
    EXPECT_NEAR(uv.v, c.v, 1e-6) << c.d.x << "," << c.d.y << "," << c.d.z;
  }
  // Behind lands on the seam: 0 or 1, both inside [0, 1).
  const EquirectUv behind = direction_to_equirect({0, 0, 1});
  EXPECT_TRUE(behind.u < 1e-6f || behind.u > 1.0f - 1e-6f);
  EXPECT_GE(behind.u, 0.0f);
  EXPECT_LT(behind.u, 1.0f);
}

TEST(ContentZoom, OneLeavesDirectionAndZoomMagnifiesAroundAhead) {
  const EquirectDir d{0.3f, 0.2f, -0.9f};
  const EquirectDir same = apply_content_zoom(d, 1.00005f);
  const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
  EXPECT_NEAR(same.x, d.x / len, 1e-6);
  EXPECT_NEAR(same.z, d.z / len, 1e-6);

  // A point 40 degrees to the right with zoom 2 samples the panorama 20 degrees to the right.
  const float a = 40.0f * kEquirectPi / 180.0f;
  const EquirectDir z = apply_content_zoom({std::sin(a), 0, -std::cos(a)}, 2.0f);
  EXPECT_NEAR(std::atan2(z.x, -z.z) * 180.0f / kEquirectPi, 20.0f, 1e-4);
  EXPECT_NEAR(z.y, 0.0f, 1e-6);
  // Straight ahead never moves.
  const EquirectDir ahead = apply_content_zoom({0, 0, -1}, 3.0f);
  EXPECT_NEAR(ahead.z, -1.0f, 1e-6);
  // A zoom of 0 is raised, never divides by zero.
  const EquirectDir tiny = apply_content_zoom({0.1f, 0.1f, -1}, 0.0f);
  EXPECT_TRUE(std::isfinite(tiny.x) && std::isfinite(tiny.y) && std::isfinite(tiny.z));
}

TEST(ViewForward, FollowsHeadingAndPitch) {
  const EquirectDir ahead = view_forward(0, 0);
  EXPECT_NEAR(ahead.z, -1.0f, 1e-6);
  const EquirectDir left = view_forward(90, 0);  // positive heading turns left
  EXPECT_NEAR(left.x, -1.0f, 1e-6);
  const EquirectDir up = view_forward(0, 90);
  EXPECT_NEAR(up.y, 1.0f, 1e-6);
}

TEST(BlurKernels, WeightsSumToOne) {
  float t = 0;
  for (const BlurTap& tap : kTransitionBlurTaps) t += tap.weight;
  EXPECT_NEAR(t, 1.0f, 1e-6);
  float m = 0;
  for (const BlurTap& tap : kMotionBlurTaps) {
    m += tap.weight;
    EXPECT_EQ(tap.dy, 0.0f);
  }
  EXPECT_NEAR(m, 1.0f, 1e-6);
}

TEST(ImageTransition, FirstImageIsInstantLaterOnesFade) {
  EquirectTransitionState s;
  const auto t0 = Clock::now();
  EXPECT_EQ(s.begin_image(false, t0), ImageTransition::Instant);
  EXPECT_EQ(transition_log_word(ImageTransition::Instant), "instant");
  EXPECT_EQ(s.texture_mix, 1.0f);
  EXPECT_FALSE(s.transition_start);
  EXPECT_FALSE(s.frame_values(true).overlay_active);

  EXPECT_EQ(s.begin_image(true, t0), ImageTransition::FadeIn);
  EXPECT_EQ(transition_log_word(ImageTransition::FadeIn), "fade-in");
  EXPECT_EQ(s.texture_mix, 0.0f);
  EXPECT_FLOAT_EQ(s.transition_blur, 0.004f);

  // First frame of the fade: overlay fully opaque, not moved.
  EXPECT_FALSE(s.advance(t0));
  EquirectFrameValues v = s.frame_values(true);
  EXPECT_TRUE(v.overlay_active);
  EXPECT_FLOAT_EQ(v.overlay_alpha, 1.0f);
  EXPECT_EQ(v.overlay_shift, 0.0f);

  // Half-way (0.09 s): mix 0.5 and the values that follow from it.
  EXPECT_FALSE(s.advance(at(t0, 0.09)));
  EXPECT_NEAR(s.texture_mix, 0.5f, 1e-4);
  v = s.frame_values(true);
  EXPECT_NEAR(v.bump, 1.0f, 1e-4);
  EXPECT_NEAR(v.overlay_alpha, std::pow(0.5f, 1.65f), 1e-4);
  EXPECT_NEAR(v.overlay_alpha, 0.318f, 1e-3);
  EXPECT_NEAR(v.overlay_shift, 0.12f, 1e-4);
  EXPECT_NEAR(v.main_blur, 0.00048f, 1e-6);
  EXPECT_NEAR(v.overlay_blur, 0.004f, 1e-6);
  // Without overlay bindings nothing is drawn over the main sphere and it is not blurred.
  EXPECT_FALSE(s.frame_values(false).overlay_active);
  EXPECT_EQ(s.frame_values(false).main_blur, 0.0f);

  // The end of the fade is reported exactly once.
  EXPECT_TRUE(s.advance(at(t0, 0.18)));
  EXPECT_EQ(s.texture_mix, 1.0f);
  EXPECT_EQ(s.transition_blur, 0.0f);
  EXPECT_FALSE(s.transition_start);
  EXPECT_FALSE(s.advance(at(t0, 0.5)));
}

TEST(ImageTransition, NewLoadDuringFadeRestartsFromZero) {
  EquirectTransitionState s;
  const auto t0 = Clock::now();
  s.begin_image(true, t0);
  s.advance(at(t0, 0.1));
  EXPECT_GT(s.texture_mix, 0.5f);
  s.begin_image(true, at(t0, 0.1));
  EXPECT_EQ(s.texture_mix, 0.0f);
  s.advance(at(t0, 0.19));
  EXPECT_NEAR(s.texture_mix, 0.5f, 1e-3);
}

TEST(ImageTransition, OverlayStopsBelowMinimumAlpha) {
  EquirectTransitionState s;
  const auto t0 = Clock::now();
  s.begin_image(true, t0);
  s.advance(at(t0, 0.17));
  const auto v = s.frame_values(true);
  EXPECT_GT(v.mix, 0.977f);
  EXPECT_LE(v.overlay_alpha, kMinOverlayAlpha);
  EXPECT_TRUE(s.transition_start);  // the fade itself lasts until 0.18 s
}

TEST(FadeMix, Smoothstep) {
  EXPECT_EQ(fade_mix(0.0f), 0.0f);
  EXPECT_NEAR(fade_mix(0.09f), 0.5f, 1e-6);
  EXPECT_EQ(fade_mix(0.18f), 1.0f);
  EXPECT_EQ(fade_mix(5.0f), 1.0f);
  EXPECT_EQ(fade_mix(std::nanf("")), 0.0f);
}

TEST(MotionBlur, BuildsAndDecaysWithTurnRate) {
  EquirectTransitionState s;
  auto t = Clock::now();
  float heading = 0;
  EXPECT_EQ(s.update_motion_blur(heading, t), 0.0f);  // no previous frame
  // 2 degrees per frame at 60 fps = 120 degrees per second: f = 0.25, target 0.00015625.
  float expected = 0;
  for (int i = 0; i < 200; ++i) {
    t += duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
    heading += 2.0f;
    if (heading >= 180.0f) heading -= 360.0f;
    expected = expected * 0.82f + 0.00015625f * 0.18f;
    ASSERT_NEAR(s.update_motion_blur(heading, t), expected, 2e-6) << i;
  }
  EXPECT_NEAR(s.motion_blur, 0.00015625f, 1e-6);
  // The turn stops: decays by 0.82 per frame.
  t += duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
  const float before = s.motion_blur;
  EXPECT_NEAR(s.update_motion_blur(heading, t), before * 0.82f, 1e-9);

  // 60 degrees per second gives nothing.
  EquirectTransitionState slow;
  auto t2 = Clock::now();
  slow.update_motion_blur(0, t2);
  t2 += duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / 60.0));
  EXPECT_EQ(slow.update_motion_blur(1.0f, t2), 0.0f);
}

TEST(MotionBlur, SeamAndPauseAndDirection) {
  EXPECT_NEAR(signed_heading_delta(179.0f, -179.0f), 2.0f, 1e-4);
  EXPECT_NEAR(signed_heading_delta(-179.0f, 179.0f), -2.0f, 1e-4);

  // Two frames 2 s apart with a 30-degree change: dt clamps to 0.1 s -> 300 deg/s, full blur.
  EquirectTransitionState s;
  const auto t0 = Clock::now();
  s.update_motion_blur(0, t0);
  EXPECT_NEAR(s.update_motion_blur(30.0f, at(t0, 2.0)), 0.0025f * 0.18f, 1e-7);
  // Turning the other way gives a negative radius.
  EquirectTransitionState n;
  n.update_motion_blur(0, t0);
  EXPECT_NEAR(n.update_motion_blur(-30.0f, at(t0, 2.0)), -0.0025f * 0.18f, 1e-7);
  // A non-finite heading never poisons the state.
  EquirectTransitionState bad;
  bad.update_motion_blur(0, t0);
  EXPECT_TRUE(std::isfinite(bad.update_motion_blur(std::nanf(""), at(t0, 0.016))));
}

}  // namespace
}  // namespace ostrel::renderer
