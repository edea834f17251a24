// Off-axis surface projection: each projection surface is drawn through its own asymmetric
// frustum whose side planes pass through the surface's edges (generalised perspective
// projection), turned by the view heading and pitch. Pure 32-bit float arithmetic, callable
// from any thread; the renderer, the window region and picking all use it.
#pragma once
#include <array>
#include <optional>

#include "profile/profile.h"

namespace ostrel::renderer {

// 4 x 4 matrix for column vectors (clip = M x point), stored column by column:
// element (row r, column c) is m[c * 4 + r]. Clip depth runs 0 (near) .. 1 (far).
using Mat4 = std::array<float, 16>;
using Vec3 = std::array<float, 3>;

// The degree-to-radian factor used everywhere (pi / 180 as a 32-bit float).
inline constexpr float kDegreesToRadians = 0.017453292f;

Mat4 mat4_from_rows(const std::array<std::array<float, 4>, 4>& rows);
float mat4_at(const Mat4& m, int row, int column);
Mat4 mat4_multiply(const Mat4& a, const Mat4& b);  // a x b
std::array<float, 4> mat4_transform(const Mat4& m, const std::array<float, 4>& v);

// The projection of one surface from its corners (TL, TR, BR, BL; TR is not read) and the
// near and far distances in metres. None when the surface plane is at or inside the near
// distance, behind the eye, or the surface faces away from the eye.
std::optional<Mat4> off_axis_projection(const profile::Corners& corners, float near_m, float far_m);

// forward_direction + yaw + content_yaw_offset, wrapped to [-180, 180) degrees.
float view_heading(float forward_direction_deg, float yaw_deg, float content_yaw_offset_deg);

// The view state the projection reads from the renderer.
struct ViewState {
  float forward_direction_deg = 0.0f;
  float yaw_deg = 0.0f;
  float content_yaw_offset_deg = 0.0f;
  float pitch_deg = 0.0f;
  float eye_level_offset_m = 0.0f;
  float near_plane_m = 0.01f;
  float far_plane_m = 100.0f;
  bool operator==(const ViewState&) const = default;
};

inline float view_heading(const ViewState& v) {
  return view_heading(v.forward_direction_deg, v.yaw_deg, v.content_yaw_offset_deg);
}

// Walls and custom surfaces move down by the eye-level offset (the eye rises); floor and
// ceiling keep their stored heights; offsets within the f32 epsilon change nothing.
profile::Corners adjusted_surface_corners(const profile::Surface& surface, float eye_level_offset_m);

// The view rotation V = Rx(-pitch) x Ry(-heading).
Mat4 view_rotation(float heading_deg, float pitch_deg);

// off_axis_projection(adjusted corners, near, far) x V; none when the surface cannot be
// projected (the pass then skips it for the frame).
std::optional<Mat4> surface_view_projection(const ViewState& view, const profile::Surface& surface);

// The horizontal unit vector to the viewer's right at the current heading: (1, 0, 0) at 0,
// (0, 0, -1) at +90.
Vec3 view_right_vector(const ViewState& view);

}  // namespace ostrel::renderer
