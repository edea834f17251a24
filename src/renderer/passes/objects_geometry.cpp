// The object pass's geometry: object transforms, the material vector, the built-in cube, the
// vertex buffer layout and the tests of a box against the clip volume.
#include <algorithm>
#include <cmath>
#include <limits>

#include "renderer/passes/objects.h"

namespace ostrel::renderer {

namespace ma = model_asset;

namespace {

using Quat = std::array<float, 4>;  // x, y, z, w

Quat quat_multiply(const Quat& p, const Quat& q) {
  return {p[3] * q[0] + q[3] * p[0] + (p[1] * q[2] - p[2] * q[1]),
          p[3] * q[1] + q[3] * p[1] + (p[2] * q[0] - p[0] * q[2]),
          p[3] * q[2] + q[3] * p[2] + (p[0] * q[1] - p[1] * q[0]),
          p[3] * q[3] - (p[0] * q[0] + p[1] * q[1] + p[2] * q[2])};
}

Quat axis_quat(int axis, float degrees) {
  const float half = degrees * kDegreesToRadians * 0.5f;
  Quat q{0.0f, 0.0f, 0.0f, std::cos(half)};
  q[static_cast<std::size_t>(axis)] = std::sin(half);
  return q;
}

}  // namespace

Mat4 translation(const Vec3& t) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, t[0], t[1], t[2], 1}; }

Mat4 object_model_matrix(const ma::ObjectTransform& t) {
  const auto& r = t.rotation_degrees;
  const Quat q = quat_multiply(quat_multiply(axis_quat(1, r[0]), axis_quat(0, r[1])), axis_quat(2, r[2]));
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float s = t.scale;
  // Columns of R, each scaled; the translation in the last column.
  return {(1 - 2 * (y * y + z * z)) * s,
          (2 * (x * y + w * z)) * s,
          (2 * (x * z - w * y)) * s,
          0,
          (2 * (x * y - w * z)) * s,
          (1 - 2 * (x * x + z * z)) * s,
          (2 * (y * z + w * x)) * s,
          0,
          (2 * (x * z + w * y)) * s,
          (2 * (y * z - w * x)) * s,
          (1 - 2 * (x * x + y * y)) * s,
          0,
          t.position_m[0],
          t.position_m[1],
          t.position_m[2],
          1};
}

std::array<float, 4> object_material_vector(const ma::ModelMaterial& m) {
  const float mode = m.alpha_mode == ma::AlphaMode::Opaque ? 0.0f
                     : m.alpha_mode == ma::AlphaMode::Mask ? 1.0f
                                                           : 2.0f;
  return {m.metallic_factor, m.roughness_factor, mode, m.double_sided ? -m.alpha_cutoff : m.alpha_cutoff};
}

std::array<ObjectVertex, 8> builtin_cube_vertices() {
  std::array<ObjectVertex, 8> v{};
  for (int i = 0; i < 8; ++i) {
    const float x = (i == 1 || i == 2 || i == 5 || i == 6) ? 0.5f : -0.5f;
    const float y = (i == 2 || i == 3 || i == 6 || i == 7) ? 0.5f : -0.5f;
    const float z = i >= 4 ? 0.5f : -0.5f;
    v[static_cast<std::size_t>(i)] = {
        {x, y, z}, {x * 2.0f, y * 2.0f, z * 2.0f}, {x + 0.5f, y + 0.5f}, {1.0f, 0.0f, 0.0f, 1.0f}};
  }
  return v;
}

std::array<std::uint64_t, 4> object_attribute_offsets(std::uint64_t vertex_count) {
  std::array<std::uint64_t, 4> at{};
  for (std::size_t k = 1; k < at.size(); ++k) at[k] = at[k - 1] + kObjectAttributeBytes[k - 1] * vertex_count;
  return at;
}

std::array<std::uint16_t, 36> builtin_cube_indices() {
  return {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
          3, 6, 2, 3, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
}

bool material_is_plain(const ma::ModelMaterial& m) {
  return !m.base_color_texture && !m.normal_texture && !m.metallic_roughness_texture &&
         m.alpha_mode != ma::AlphaMode::Mask;
}

bool box_outside_clip(const Mat4& mvp, const Vec3& lo, const Vec3& hi) {
  // Bits per plane: left, right, bottom, top, near, far; a plane all eight corners are beyond.
  unsigned all = 0x3f;
  for (int i = 0; i < 8; ++i) {
    const auto c = mat4_transform(
        mvp, {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2], 1.0f});
    unsigned out = 0;
    if (c[0] < -c[3]) out |= 1;
    if (c[0] > c[3]) out |= 2;
    if (c[1] < -c[3]) out |= 4;
    if (c[1] > c[3]) out |= 8;
    if (c[2] < 0.0f) out |= 16;
    if (c[2] > c[3]) out |= 32;
    all &= out;
    if (all == 0) return false;
  }
  return true;
}

std::optional<std::array<float, 4>> box_ndc_reach(const Mat4& mvp, const Vec3& lo, const Vec3& hi) {
  std::array<float, 4> r{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
  for (int i = 0; i < 8; ++i) {
    const auto c = mat4_transform(
        mvp, {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2], 1.0f});
    if (!(c[3] > 1e-6f)) return std::nullopt;
    const float x = c[0] / c[3], y = c[1] / c[3];
    r = {std::min(r[0], x), std::min(r[1], y), std::max(r[2], x), std::max(r[3], y)};
  }
  return r;
}

std::array<float, 4> range_color(const std::array<float, 4>& color, const std::array<float, 4>& untinted,
                                 const std::array<float, 4>& range_factor) {
  std::array<float, 4> out{};
  for (std::size_t c = 0; c < 4; ++c) {
    float tint = 1.0f;
    if (color[c] != untinted[c]) tint = untinted[c] > 1e-6f ? color[c] / untinted[c] : color[c];
    out[c] = std::clamp(range_factor[c] * tint, 0.0f, 1.0f);
  }
  return out;
}

}  // namespace ostrel::renderer
