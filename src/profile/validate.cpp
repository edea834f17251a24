// Whether a profile can be projected: sane planes, a coherent set of walls, and every enabled
// surface a flat, convex, correctly wound parallelogram in front of the eye whose viewport fits
// the canvas. The first failing rule wins; only the canvas-bounds rule lists every offender.
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "profile/profile.h"

namespace ostrel::profile {
namespace {

constexpr std::size_t kMaxSurfaces = 8;
constexpr float kDegenerateThreshold = 1e-6f;
constexpr float kPlanarityTolerance = 0.001f;
constexpr float kParallelogramTolerance = 0.001f;

struct V3 {
  float x, y, z;
};
V3 v(const Point3& p) { return {p[0], p[1], p[2]}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator/(V3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
float length(V3 a) { return std::sqrt(dot(a, a)); }

// Four decimals, with the non-finite values spelled the way the rest of the messages expect.
std::string fixed4(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.4f}", static_cast<double>(value));
}

expected<void, std::string> fail(std::string text) { return unexpected(std::move(text)); }

expected<void, std::string> check_surface(const Surface& s, float near_plane) {
  const std::string id = s.surface_id.to_string();
  const V3 tl = v(s.corners[kTopLeft]);
  const V3 tr = v(s.corners[kTopRight]);
  const V3 br = v(s.corners[kBottomRight]);
  const V3 bl = v(s.corners[kBottomLeft]);

  const V3 n = cross(tr - tl, bl - tl);
  const float n_len = length(n);
  if (!(n_len > kDegenerateThreshold)) return fail(fmt::format("Degenerate surface {}", id));
  const V3 n_hat = n / n_len;

  const float d4 = std::fabs(dot(br - tl, n_hat));
  if (!(d4 < kPlanarityTolerance))
    return fail(fmt::format("Non-coplanar surface {} (4th corner deviates {}m)", id, fixed4(d4)));

  const float turns[4] = {
      dot(n_hat, cross(tl - bl, tr - tl)),
      dot(n_hat, cross(tr - tl, br - tr)),
      dot(n_hat, cross(br - tr, bl - br)),
      dot(n_hat, cross(bl - br, tl - bl)),
  };
  bool any_negative = false, any_positive = false;
  for (float t : turns) {
    any_negative = any_negative || t < 0.0f;
    any_positive = any_positive || t > 0.0f;
  }
  if (any_negative && any_positive)
    return fail(fmt::format("Surface {} has self-intersecting (crossed) edges", id));

  const float p = length(tr - (tl + (br - bl)));
  if (!(p < kParallelogramTolerance))
    return fail(fmt::format("Surface {} is not a parallelogram (error: {}m)", id, fixed4(p)));

  const V3 u = (br - bl) / length(br - bl);
  const V3 w = (tl - bl) / length(tl - bl);
  const V3 uw = cross(u, w);
  const V3 m = uw / length(uw);
  const V3 centre = (tl + tr + br + bl) / 4.0f;
  if (!(dot(m, centre) < 0.0f)) return fail(fmt::format("Surface {} normal does not face eye", id));

  const float d = -dot(m, bl);
  if (!(d > near_plane))
    return fail(
        fmt::format("Surface {} too close to eye (d={}m, near={}m)", id, fixed4(d), fixed4(near_plane)));

  if (s.viewport_rect.w == 0 || s.viewport_rect.h == 0)
    return fail(fmt::format("Surface {} viewport has zero dimension", id));
  return {};
}

// Right and bottom edges as exact sums: a u32 x plus a u32 w can exceed 32 bits.
std::uint64_t right_edge(const ViewportRect& r) { return std::uint64_t{r.x} + r.w; }
std::uint64_t bottom_edge(const ViewportRect& r) { return std::uint64_t{r.y} + r.h; }

bool overlap(const ViewportRect& a, const ViewportRect& b) {
  return a.x < right_edge(b) && b.x < right_edge(a) && a.y < bottom_edge(b) && b.y < bottom_edge(a);
}

}  // namespace

expected<void, std::string> validate_profile(const RoomProfile& profile) {
  if (profile.surfaces.empty()) return fail("Need at least one surface");
  if (profile.surfaces.size() > kMaxSurfaces) return fail("Max 8 surfaces");
  if (!(profile.near_plane > 0.0f)) return fail("near_plane must be > 0");
  if (!(profile.far_plane > profile.near_plane)) return fail("far_plane must be > near_plane");

  std::vector<const Surface*> enabled;
  for (const Surface& s : profile.surfaces)
    if (s.enabled) enabled.push_back(&s);
  if (enabled.empty()) return fail("At least one surface must be enabled");

  std::size_t front_walls = 0;
  bool side_walls = false;
  for (const Surface* s : enabled) {
    front_walls += s->role == SurfaceRole::FrontWall;
    side_walls = side_walls || s->role == SurfaceRole::LeftWall || s->role == SurfaceRole::RightWall;
  }
  if (front_walls > 1) return fail("Only one enabled front_wall allowed per profile");
  if (front_walls == 0 && side_walls) return fail("left_wall/right_wall requires an enabled front_wall");

  for (const Surface* s : enabled) {
    if (auto r = check_surface(*s, profile.near_plane); !r) return r;
  }

  for (std::size_t i = 0; i < enabled.size(); ++i) {
    for (std::size_t j = i + 1; j < enabled.size(); ++j) {
      if (overlap(enabled[i]->viewport_rect, enabled[j]->viewport_rect)) {
        return fail(fmt::format("Viewports overlap: {} vs {}", enabled[i]->surface_id.to_string(),
                                enabled[j]->surface_id.to_string()));
      }
    }
  }

  const std::uint32_t W = profile.reference_mosaic_width;
  const std::uint32_t H = profile.reference_mosaic_height;
  if (W != 0 && H != 0) {
    std::string offenders;
    for (const Surface* s : enabled) {
      const ViewportRect& r = s->viewport_rect;
      if (right_edge(r) > W || bottom_edge(r) > H) {
        if (!offenders.empty()) offenders += "; ";
        offenders += fmt::format("Surface {} viewport ({},{},{},{}) exceeds bounds {}x{}",
                                 s->surface_id.to_string(), r.x, r.y, r.w, r.h, W, H);
      }
    }
    if (!offenders.empty()) return fail("Viewport(s) exceed reference Mosaic bounds: " + offenders);
  }
  return {};
}

}  // namespace ostrel::profile
