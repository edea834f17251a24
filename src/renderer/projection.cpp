#include "renderer/projection.h"

#include <cmath>
#include <limits>

namespace ostrel::renderer {

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 normalize(const Vec3& v) {
  const float length = std::sqrt(dot(v, v));
  return {v[0] / length, v[1] / length, v[2] / length};
}

}  // namespace

Mat4 mat4_from_rows(const std::array<std::array<float, 4>, 4>& rows) {
  Mat4 m{};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      m[static_cast<std::size_t>(c * 4 + r)] = rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  return m;
}

float mat4_at(const Mat4& m, int row, int column) { return m[static_cast<std::size_t>(column * 4 + row)]; }

Mat4 mat4_multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += mat4_at(a, r, k) * mat4_at(b, k, c);
      out[static_cast<std::size_t>(c * 4 + r)] = sum;
    }
  return out;
}

std::array<float, 4> mat4_transform(const Mat4& m, const std::array<float, 4>& v) {
  std::array<float, 4> out{};
  for (int r = 0; r < 4; ++r) {
    float sum = 0.0f;
    for (int k = 0; k < 4; ++k) sum += mat4_at(m, r, k) * v[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(r)] = sum;
  }
  return out;
}

std::optional<Mat4> off_axis_projection(const profile::Corners& corners, float n, float f) {
  const Vec3& tl = corners[profile::kTopLeft];
  const Vec3& br = corners[profile::kBottomRight];
  const Vec3& bl = corners[profile::kBottomLeft];
  const Vec3 vr = normalize(sub(br, bl));
  const Vec3 vu = normalize(sub(tl, bl));
  const Vec3 vn = normalize(cross(vr, vu));  // from the surface towards the eye
  // The eye is the origin, so BL is also the vector from the eye to BL.
  const float d = -dot(vn, bl);
  // Also false for NaN distances, which then give no projection either.
  if (!(n < d)) return std::nullopt;
  const float l = dot(vr, bl) * n / d;
  const float r = dot(vr, br) * n / d;
  const float b = dot(vu, bl) * n / d;
  const float t = dot(vu, tl) * n / d;
  const Mat4 p = mat4_from_rows({{{2.0f * n / (r - l), 0.0f, (r + l) / (r - l), 0.0f},
                                  {0.0f, 2.0f * n / (t - b), (t + b) / (t - b), 0.0f},
                                  {0.0f, 0.0f, f / (n - f), f * n / (n - f)},
                                  {0.0f, 0.0f, -1.0f, 0.0f}}});
  const Mat4 m = mat4_from_rows({{{vr[0], vr[1], vr[2], 0.0f},
                                  {vu[0], vu[1], vu[2], 0.0f},
                                  {vn[0], vn[1], vn[2], 0.0f},
                                  {0.0f, 0.0f, 0.0f, 1.0f}}});
  return mat4_multiply(p, m);
}

float view_heading(float forward_direction_deg, float yaw_deg, float content_yaw_offset_deg) {
  const float x = forward_direction_deg + yaw_deg + content_yaw_offset_deg;
  float a = std::fmod(x + 180.0f, 360.0f);
  a = std::fmod(a + 360.0f, 360.0f);
  return a - 180.0f;
}

profile::Corners adjusted_surface_corners(const profile::Surface& surface, float eye_level_offset_m) {
  profile::Corners corners = surface.corners;
  const bool keeps_height =
      surface.role == profile::SurfaceRole::Floor || surface.role == profile::SurfaceRole::Ceiling;
  if (!keeps_height && std::fabs(eye_level_offset_m) > std::numeric_limits<float>::epsilon())
    for (auto& corner : corners) corner[1] -= eye_level_offset_m;
  return corners;
}

Mat4 view_rotation(float heading_deg, float pitch_deg) {
  const float theta = -heading_deg * kDegreesToRadians;
  const float phi = -pitch_deg * kDegreesToRadians;
  const float ct = std::cos(theta);
  const float st = std::sin(theta);
  const float cp = std::cos(phi);
  const float sp = std::sin(phi);
  const Mat4 ry = mat4_from_rows(
      {{{ct, 0.0f, st, 0.0f}, {0.0f, 1.0f, 0.0f, 0.0f}, {-st, 0.0f, ct, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}});
  const Mat4 rx = mat4_from_rows(
      {{{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, cp, -sp, 0.0f}, {0.0f, sp, cp, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}}});
  return mat4_multiply(rx, ry);
}

std::optional<Mat4> surface_view_projection(const ViewState& view, const profile::Surface& surface) {
  auto projection = off_axis_projection(adjusted_surface_corners(surface, view.eye_level_offset_m),
                                        view.near_plane_m, view.far_plane_m);
  if (!projection) return std::nullopt;
  return mat4_multiply(*projection, view_rotation(view_heading(view), view.pitch_deg));
}

Vec3 view_right_vector(const ViewState& view) {
  const float h = view_heading(view) * kDegreesToRadians;
  const Vec3 v{std::cos(h), 0.0f, -std::sin(h)};
  const float inverse = 1.0f / std::sqrt(dot(v, v));
  if (!std::isfinite(inverse) || !(inverse > 0.0f) || !std::isnormal(inverse)) return {0.0f, 0.0f, 0.0f};
  return {v[0] * inverse, v[1] * inverse, v[2] * inverse};
}

}  // namespace ostrel::renderer
