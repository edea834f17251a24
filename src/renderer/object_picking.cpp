// Object picking: which visible object a touch on the projection is aimed at, by the object
// centres as each surface draws them.
#include <algorithm>
#include <cmath>

#include "renderer/renderer.h"

namespace ostrel::renderer {

std::optional<Uuid> pick_object_at_screen_point(const profile::RoomProfile& profile, const ViewState& view,
                                                gpu::Extent2d target,
                                                std::span<const model_asset::SceneObject> objects,
                                                std::optional<Vec3> environment_camera, double x, double y) {
  std::optional<Uuid> best;
  double best_distance = 0.0;
  for (const profile::Surface* surface : enabled_surfaces_of(profile)) {
    auto vp = surface_view_projection(view, *surface);
    if (!vp) continue;
    if (environment_camera) {
      const auto& c = *environment_camera;
      vp = mat4_multiply(*vp, translation({-c[0], -c[1], -c[2]}));
    }
    const auto rect = surface_viewport_px(profile, *surface, target);
    const double x0 = rect[0], y0 = rect[1], w = rect[2], h = rect[3];
    if (!(x >= x0 && x <= x0 + w && y >= y0 && y <= y0 + h)) continue;
    // From the end of the list: among equally near objects the later one wins.
    for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
      if (!it->visible) continue;
      const auto& p = it->transform.position_m;
      const auto c = mat4_transform(*vp, {p[0], p[1], p[2], 1.0f});
      if (std::abs(c[3]) <= 0.0001f) continue;
      const float nx = c[0] / c[3];
      const float ny = c[1] / c[3];
      if (std::abs(nx) > 1.2f || std::abs(ny) > 1.2f || c[2] / c[3] < -1.0f) continue;
      const double sx = x0 + (static_cast<double>(nx) + 1.0) * 0.5 * w;
      const double sy = y0 + (1.0 - (static_cast<double>(ny) + 1.0) * 0.5) * h;
      const double distance = std::sqrt((x - sx) * (x - sx) + (y - sy) * (y - sy));
      const double radius =
          std::min(320.0, std::max(96.0, std::max(static_cast<double>(it->transform.scale), 0.25) * 118.0));
      if (distance <= radius && (!best || distance < best_distance)) {
        best = it->id;
        best_distance = distance;
      }
    }
  }
  return best;
}

std::optional<Uuid> pick_object_at_screen_point(const Renderer& r, double x, double y) {
  const std::optional<Vec3> camera = object_camera_position(r);
  return pick_object_at_screen_point(r.profile, r.view_state(), r.target_size(), r.objects.objects(), camera,
                                     x, y);
}

std::vector<ObjectSurfaceDraw> object_silhouette_draws(const Renderer& r) {
  std::vector<ObjectSurfaceDraw> out;
  const ViewState view = r.view_state();
  const Vec3 c = object_camera_position(r);
  const Mat4 camera_offset = translation({-c[0], -c[1], -c[2]});
  const auto target = r.target_size();
  const auto surfaces = enabled_surfaces_of(r.profile);
  for (const auto& object : r.objects.objects()) {
    if (!object.visible) continue;
    const Mat4 model = object_model_matrix(object.transform);
    std::optional<RegionMesh> mesh;
    if (object.model && !object.model->positions.empty())
      mesh = RegionMesh{
          std::span<const float>(object.model->positions.front().data(), object.model->positions.size() * 3),
          object.model->indices};
    for (const profile::Surface* surface : surfaces) {
      const auto vp = surface_view_projection(view, *surface);
      if (!vp) continue;
      const auto rect = surface_viewport_px(r.profile, *surface, target);
      out.push_back({mat4_multiply(mat4_multiply(*vp, camera_offset), model),
                     {rect[0], rect[1], rect[2], rect[3]},
                     mesh});
    }
  }
  return out;
}

}  // namespace ostrel::renderer
