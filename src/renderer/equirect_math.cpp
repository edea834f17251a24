#include "renderer/equirect_math.h"

#include <algorithm>
#include <cmath>

namespace ostrel::renderer {

namespace {

float fract(float x) { return x - std::floor(x); }

constexpr float kDegToRad = 0.017453292f;

}  // namespace

EquirectUv direction_to_equirect(EquirectDir d) {
  const float u = 0.5f + std::atan2(d.x, -d.z) / (2.0f * kEquirectPi);
  const float v = 0.5f - std::asin(std::clamp(d.y, -1.0f, 1.0f)) / kEquirectPi;
  return {fract(u), std::clamp(v, 0.0f, 1.0f)};
}

EquirectDir apply_content_zoom(EquirectDir p, float zoom) {
  zoom = std::max(zoom, 0.0001f);
  const float len = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  EquirectDir d = len > 0.0f ? EquirectDir{p.x / len, p.y / len, p.z / len} : p;
  if (std::fabs(zoom - 1.0f) < 0.0001f) return d;
  const float yaw = std::atan2(d.x, -d.z) / zoom;
  const float pitch = std::asin(std::clamp(d.y, -1.0f, 1.0f)) / zoom;
  EquirectDir z{std::sin(yaw) * std::cos(pitch), std::sin(pitch), -std::cos(yaw) * std::cos(pitch)};
  const float zl = std::sqrt(z.x * z.x + z.y * z.y + z.z * z.z);
  return {z.x / zl, z.y / zl, z.z / zl};
}

EquirectDir view_forward(float heading_deg, float pitch_deg) {
  // The inverse of the view rotation Rx(-pitch) x Ry(-heading) applied to (0, 0, -1).
  const float h = heading_deg * kDegToRad;
  const float p = pitch_deg * kDegToRad;
  return {-std::sin(h) * std::cos(p), std::sin(p), -std::cos(h) * std::cos(p)};
}

const std::array<BlurTap, 13> kTransitionBlurTaps = {{
    {0.0f, 0.0f, 0.18f},
    {1.0f, 0.0f, 0.105f},
    {-1.0f, 0.0f, 0.105f},
    {0.0f, 1.0f, 0.105f},
    {0.0f, -1.0f, 0.105f},
    {0.72f, 0.72f, 0.065f},
    {-0.72f, 0.72f, 0.065f},
    {0.72f, -0.72f, 0.065f},
    {-0.72f, -0.72f, 0.065f},
    {2.0f, 0.0f, 0.035f},
    {-2.0f, 0.0f, 0.035f},
    {0.0f, 2.0f, 0.035f},
    {0.0f, -2.0f, 0.035f},
}};

const std::array<BlurTap, 6> kMotionBlurTaps = {{
    {0.0f, 0.0f, 0.32f},
    {0.35f, 0.0f, 0.24f},
    {0.75f, 0.0f, 0.18f},
    {1.15f, 0.0f, 0.14f},
    {1.70f, 0.0f, 0.08f},
    {2.35f, 0.0f, 0.04f},
}};

std::string_view transition_log_word(ImageTransition t) {
  return t == ImageTransition::Instant ? "instant" : "fade-in";
}

float fade_mix(float elapsed_s) {
  if (!(elapsed_s > 0.0f)) return 0.0f;  // also NaN: a fade that has not started
  const float u = std::min(1.0f, elapsed_s / kFadeSeconds);
  return u * u * (3.0f - 2.0f * u);
}

ImageTransition EquirectTransitionState::begin_image(bool had_current, Clock::time_point now) {
  if (!had_current) {
    texture_mix = 1.0f;
    transition_blur = 0.0f;
    transition_start.reset();
    return ImageTransition::Instant;
  }
  texture_mix = 0.0f;
  transition_blur = kFadeBlur;
  transition_start = now;
  return ImageTransition::FadeIn;
}

bool EquirectTransitionState::advance(Clock::time_point now) {
  if (!transition_start) return false;
  const float t = std::chrono::duration<float>(now - *transition_start).count();
  const float u = std::min(1.0f, std::max(t, 0.0f) / kFadeSeconds);
  texture_mix = u * u * (3.0f - 2.0f * u);
  if (u < 1.0f) return false;
  transition_start.reset();
  texture_mix = 1.0f;
  transition_blur = 0.0f;
  return true;
}

float signed_heading_delta(float from_deg, float to_deg) {
  float d = std::fmod(to_deg - from_deg + 540.0f, 360.0f);
  if (d < 0.0f) d += 360.0f;
  return d - 180.0f;
}

float EquirectTransitionState::update_motion_blur(float heading_deg, Clock::time_point now) {
  float delta = 0.0f;
  float dt = 1.0f / 60.0f;
  if (last_frame_time) {
    delta = signed_heading_delta(last_heading, heading_deg);
    dt = std::clamp(std::chrono::duration<float>(now - *last_frame_time).count(), 0.001f, 0.1f);
  }
  last_frame_time = now;
  last_heading = heading_deg;
  float f = std::clamp((std::fabs(delta) / dt - 80.0f) / 160.0f, 0.0f, 1.0f);
  if (std::isnan(f)) f = 0.0f;  // a non-finite heading contributes no blur
  const float target = std::copysign(1.0f, delta) * 0.0025f * f * f;
  motion_blur = motion_blur * 0.82f + target * 0.18f;
  if (!std::isfinite(motion_blur)) motion_blur = 0.0f;
  return motion_blur;
}

EquirectFrameValues EquirectTransitionState::frame_values(bool overlay_bindings_exist) const {
  EquirectFrameValues v;
  v.mix = std::clamp(texture_mix, 0.0f, 1.0f);
  v.bump = std::max(4.0f * v.mix * (1.0f - v.mix), 0.0f);
  v.overlay_active = transition_start.has_value() && overlay_bindings_exist;
  v.overlay_alpha = std::pow(1.0f - v.mix, 1.65f);
  const float root = std::sqrt(v.bump);
  v.main_blur = v.overlay_active ? root * transition_blur * 0.12f : 0.0f;
  v.overlay_blur = (root * 0.8f + 0.2f) * transition_blur;
  const float s = v.mix * 0.24f;
  v.overlay_shift = (v.overlay_active && s > 0.0f) ? s : 0.0f;
  return v;
}

}  // namespace ostrel::renderer
