// The environment pass. Sections: the room-space triangles, the floor and wall queries, the
// per-frame draw.
#include "renderer/passes/environment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ostrel::renderer {

namespace ma = model_asset;

// ---- The room-space triangles ------------------------------------------------------------------

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// M x (p, 1) for an affine matrix, in the order of a full matrix-vector product.
Vec3 room_point(const Mat4& m, const Vec3& p) {
  return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
          m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

// A usable unit-normal factor: finite, positive and normal.
bool usable_factor(float s) { return std::isfinite(s) && s > 0.0f && std::isnormal(s); }

// How far outside its exact footprint a triangle's box is widened: a thousandth of its size
// (the edge tolerance of the floor query is a thousandth of the edges) ten times over, and a
// millimetre, which lies far above the rounding of any of the sums.
float box_margin(float extent) { return 0.01f * extent + 0.001f; }

}  // namespace

EnvironmentGeometry build_environment_geometry(const ma::WalkableEnvironment& environment) {
  EnvironmentGeometry g;
  g.environment_id = environment.id;
  g.model = environment.model;
  g.transform = environment.transform;
  if (!environment.model) return g;
  g.has_model = true;
  const ma::ImportedModel& model = *environment.model;
  const Mat4 m = object_model_matrix(environment.transform);

  std::vector<Vec3> room(model.positions.size());
  constexpr float kInf = std::numeric_limits<float>::infinity();
  Vec3 lo{kInf, kInf, kInf}, hi{-kInf, -kInf, -kInf};
  for (std::size_t i = 0; i < room.size(); ++i) {
    room[i] = room_point(m, model.positions[i]);
    for (int a = 0; a < 3; ++a) {
      const float c = room[i][a];
      if (std::isnan(c)) continue;  // a coordinate that is not a number takes no part
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  }
  g.bounds_min = lo;
  g.bounds_max = hi;
  g.bounds_finite = std::all_of(lo.begin(), lo.end(), [](float v) { return std::isfinite(v); }) &&
                    std::all_of(hi.begin(), hi.end(), [](float v) { return std::isfinite(v); });

  const std::size_t count = model.positions.size();
  for (std::size_t t = 0; t + 2 < model.indices.size(); t += 3) {
    const std::uint32_t i0 = model.indices[t], i1 = model.indices[t + 1], i2 = model.indices[t + 2];
    if (i0 >= count || i1 >= count || i2 >= count) {
      g.index_out_of_range = true;
      continue;
    }
    const Vec3 &p0 = room[i0], &p1 = room[i1], &p2 = room[i2];
    const Vec3 e1 = sub(p1, p0), e2 = sub(p2, p0);
    const Vec3 n = cross(e1, e2);
    const float s = 1.0f / std::sqrt(dot3(n, n));
    const bool usable = usable_factor(s);
    const float ny = usable ? std::abs(n[1] * s) : 0.0f;
    const float min_x = std::min({p0[0], p1[0], p2[0]}), max_x = std::max({p0[0], p1[0], p2[0]});
    const float min_y = std::min({p0[1], p1[1], p2[1]}), max_y = std::max({p0[1], p1[1], p2[1]});
    const float min_z = std::min({p0[2], p1[2], p2[2]}), max_z = std::max({p0[2], p1[2], p2[2]});

    if (usable && ny >= 0.25f) {
      EnvironmentGeometry::Floor f{};
      f.p0x = p0[0], f.p0y = p0[1], f.p0z = p0[2];
      f.ax = e1[0], f.az = e1[2], f.bx = e2[0], f.bz = e2[2];
      f.nxs = n[0] * s, f.nys = n[1] * s, f.nzs = n[2] * s;
      f.d11 = f.ax * f.ax + f.az * f.az;
      f.d22 = f.bx * f.bx + f.bz * f.bz;
      f.d12 = f.ax * f.bx + f.az * f.bz;
      f.det = f.d11 * f.d22 - f.d12 * f.d12;
      if (std::abs(f.det) >= 1e-6f) {
        // Only a footprint whose corners are not nearly in one line may be judged by its box: its
        // edge coordinates are well conditioned, so a point off the widened box is far outside
        // the tolerance however the sums round.
        // Any other footprint gets a box that holds every point, so that it is always tested and
        // the scan that rejects by the box never reads more than the box.
        f.well_conditioned = std::isfinite(f.det) && f.det >= 1e-3f * f.d11 * f.d22;
        const float margin = f.well_conditioned ? box_margin((max_x - min_x) + (max_z - min_z)) : kInf;
        g.floors.push_back(f);
        g.floor_boxes.push_back({min_x - margin, max_x + margin, min_z - margin, max_z + margin});
      }
    }
    if (!usable || ny <= 0.55f) {
      const float margin = box_margin((max_x - min_x) + (max_y - min_y) + (max_z - min_z));
      g.walls.push_back({p0, e1, e2});
      g.wall_boxes.push_back(
          {min_x - margin, max_x + margin, min_y - margin, max_y + margin, min_z - margin, max_z + margin});
    }
  }
  return g;
}

// ---- The floor and wall queries -----------------------------------------------------------------

std::optional<float> sample_environment_floor(const EnvironmentGeometry& g, float x, float z) {
  if (!g.has_model || g.index_out_of_range) return std::nullopt;
  float best = -std::numeric_limits<float>::infinity();
  const std::size_t n = g.floors.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& box = g.floor_boxes[i];
    if (x < box[0] || x > box[1] || z < box[2] || z > box[3]) continue;
    const auto& f = g.floors[i];
    const float dx = x - f.p0x, dz = z - f.p0z;
    const float h = f.p0y - (f.nzs * dz + f.nxs * dx) / f.nys;
    if (!std::isfinite(h)) continue;
    const float da = dx * f.ax + dz * f.az;
    const float db = dx * f.bx + dz * f.bz;
    const float u = (f.d22 * da - f.d12 * db) / f.det;
    const float v = (f.d11 * db - f.d12 * da) / f.det;
    if (u >= -0.001f && v >= -0.001f && u + v <= 1.001f) best = std::max(best, h);
  }
  if (!std::isfinite(best)) return std::nullopt;
  return best;
}

std::optional<float> sample_environment_floor(const ma::WalkableEnvironment& environment, float x, float z) {
  return sample_environment_floor(build_environment_geometry(environment), x, z);
}

bool environment_path_blocked(const EnvironmentGeometry& g, float from_x, float from_z, float to_x,
                              float to_z, float floor_y) {
  if (!g.has_model) return false;
  const float dx = to_x - from_x, dz = to_z - from_z;
  if (dx * dx + dz * dz < 1e-5f) return false;
  const Vec3 o{from_x, floor_y + 0.9f, from_z};
  const Vec3 d{dx, 0.0f, dz};
  const float seg_min_x = std::min(from_x, to_x), seg_max_x = std::max(from_x, to_x);
  const float seg_min_z = std::min(from_z, to_z), seg_max_z = std::max(from_z, to_z);
  const float y = o[1];
  const std::size_t n = g.walls.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& box = g.wall_boxes[i];
    if (seg_max_x < box[0] || seg_min_x > box[1] || y < box[2] || y > box[3] || seg_max_z < box[4] ||
        seg_min_z > box[5])
      continue;
    const auto& w = g.walls[i];
    // Moeller-Trumbore, with the segment as the ray's parameter range [0, 1].
    const Vec3 p = cross(d, w.e2);
    const float det = dot3(w.e1, p);
    if (std::abs(det) < 1e-6f) continue;
    const Vec3 t_vec = sub(o, w.p0);
    const float u = dot3(t_vec, p) / det;
    if (u < 0.0f || u > 1.0f) continue;
    const Vec3 q = cross(t_vec, w.e1);
    const float v = dot3(d, q) / det;
    if (v < 0.0f || u + v > 1.0f) continue;
    const float t = dot3(w.e2, q) / det;
    if (t >= 0.0f && t <= 1.0f) return true;
  }
  return false;
}

bool environment_path_blocked(const ma::WalkableEnvironment& environment, float from_x, float from_z,
                              float to_x, float to_z, float floor_y) {
  return environment_path_blocked(build_environment_geometry(environment), from_x, from_z, to_x, to_z,
                                  floor_y);
}

const EnvironmentGeometry& EnvironmentPass::geometry_for(const ma::WalkableEnvironment& environment) {
  if (!geometry_ || geometry_->environment_id != environment.id || geometry_->model != environment.model ||
      !(geometry_->transform == environment.transform))
    geometry_ = build_environment_geometry(environment);
  return *geometry_;
}

// ---- The per-frame draw ------------------------------------------------------------------------

void EnvironmentPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile,
                                      const gpu::BindGroupLayout& layout, const std::string& label_suffix) {
  const std::size_t slots = count_enabled(profile);
  label_suffix_ = label_suffix;
  if (slots == uniform_buffers.size() && !uniform_buffers.empty()) return;
  uniform_buffers.clear();
  bind_groups.clear();
  for (std::size_t s = 0; s < slots; ++s) {
    uniform_buffers.push_back(uniform_buffer(
        device, fmt::format("environment_mesh_uniforms_{}{}", s, label_suffix), kObjectUniformSize));
    bind_groups.push_back(
        uniform_bind_group(device, "environment_mesh_bg" + label_suffix, layout, uniform_buffers.back()));
  }
}

void EnvironmentPass::draw(const PassFrame& frame, ObjectPass& objects, const LightParams& light,
                           const ma::WalkableEnvironment& environment, const Vec3& camera,
                           gpu::CommandEncoder& encoder, const gpu::TextureView& target) {
  if (!environment.visible || bind_groups.empty() || !target || frame.surfaces.empty()) return;
  const auto back_buffer = objects.prepare_depth(frame, target);
  if (!back_buffer) return;
  // Nothing happens when the mesh is cached already.
  if (environment.model) objects.upload_mesh(frame.device, frame.queue, *environment.model);

  ObjectUniforms base = ObjectPass::lit_uniforms(light);
  base.model = object_model_matrix(environment.transform);
  base.color = {1.0f, 1.0f, 1.0f, 1.0f};
  const Mat4 camera_offset = translation({-camera[0], -camera[1], -camera[2]});
  std::size_t range_index = 0;
  const auto extra_slot = [&](const ObjectUniforms& u) -> const gpu::BindGroup& {
    while (range_uniform_buffers_.size() <= range_index) {
      range_uniform_buffers_.push_back(uniform_buffer(
          frame.device,
          fmt::format("environment_range_uniforms_{}{}", range_uniform_buffers_.size(), label_suffix_),
          kObjectUniformSize));
      range_bind_groups_.push_back(uniform_bind_group(frame.device, "environment_range_bg" + label_suffix_,
                                                      objects.bind_group_layout,
                                                      range_uniform_buffers_.back()));
    }
    write_uniforms(frame.queue, range_uniform_buffers_[range_index], u);
    return range_bind_groups_[range_index++];
  };

  std::vector<SurfaceObjectDraws> planned;
  const std::size_t surfaces_with_slots = std::min(uniform_buffers.size(), bind_groups.size());
  for (const auto& d : projectable_surfaces(frame, surfaces_with_slots)) {
    ObjectUniforms u = base;
    u.mvp = mat4_multiply(mat4_multiply(d.mvp, camera_offset), u.model);
    SurfaceObjectDraws& out = planned.emplace_back(SurfaceObjectDraws{d.surface, {}});
    // The environment is never tinted: white is its untinted colour, so each range shows its own.
    (void)objects.plan_model_draws(frame, u, base.color, environment.model.get(), uniform_buffers[d.index],
                                   bind_groups[d.index], extra_slot, out.draws);
  }
  objects.record_surface_passes(frame, "environment_mesh_surface", planned, *back_buffer, encoder, target);
}

}  // namespace ostrel::renderer
