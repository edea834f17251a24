#include "app/environment_walk.h"

#include <algorithm>
#include <cmath>

namespace ostrel::app {

namespace {

float step_component(float v) {
  return std::isfinite(v) ? std::clamp(v, -kWalkMaxStepM, kWalkMaxStepM) : 0.0f;
}

}  // namespace

std::optional<renderer::Vec3> walk_environment_step(const renderer::EnvironmentGeometry& g,
                                                    const renderer::Vec3& position, float heading_deg,
                                                    float forward_m, float strafe_m) {
  const float forward = step_component(forward_m);
  const float strafe = step_component(strafe_m);
  // The heading wrapped into [-180, 180) with the dividend's sign kept by the remainder.
  float a = std::fmod(heading_deg + 180.0f, 360.0f);
  a = std::fmod(a + 360.0f, 360.0f) - 180.0f;
  const float h = a * renderer::kDegreesToRadians;
  const float x = position[0], z = position[2];
  const float tx = x + std::cos(h) * strafe - std::sin(h) * forward;
  const float tz = z - std::sin(h) * strafe - std::cos(h) * forward;

  if (!g.has_model || !g.bounds_finite) return std::nullopt;
  if (tx < g.bounds_min[0] + kWalkWallMarginM || tx > g.bounds_max[0] - kWalkWallMarginM ||
      tz < g.bounds_min[2] + kWalkWallMarginM || tz > g.bounds_max[2] - kWalkWallMarginM)
    return std::nullopt;
  const auto target_floor = renderer::sample_environment_floor(g, tx, tz);
  if (!target_floor) return std::nullopt;
  const float current_floor = renderer::sample_environment_floor(g, x, z).value_or(*target_floor);
  if (*target_floor - current_floor > kWalkMaxRiseM) return std::nullopt;
  if (current_floor - *target_floor > kWalkMaxDropM) return std::nullopt;
  if (renderer::environment_path_blocked(g, x, z, tx, tz, *target_floor)) return std::nullopt;
  return renderer::Vec3{tx, *target_floor + kWalkEyeHeightM, tz};
}

}  // namespace ostrel::app
