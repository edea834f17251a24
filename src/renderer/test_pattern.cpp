// The test pattern: one flat quad per enabled surface, painted with a role-tinted metre grid,
// and the per-surface viewport mapping every pass uses.
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::renderer {

std::array<QuadVertex, 6> surface_quad_vertices(const profile::Surface& surface) {
  const auto& c = surface.corners;
  auto v = [](const profile::Point3& p, float u, float w) { return QuadVertex{{p[0], p[1], p[2]}, {u, w}}; };
  const auto& tl = c[profile::kTopLeft];
  const auto& tr = c[profile::kTopRight];
  const auto& br = c[profile::kBottomRight];
  const auto& bl = c[profile::kBottomLeft];
  return {v(tl, 0, 0), v(bl, 0, 1), v(tr, 1, 0), v(tr, 1, 0), v(bl, 0, 1), v(br, 1, 1)};
}

std::vector<gpu::Buffer> create_surface_quad_buffers(gpu::Device& device,
                                                     std::span<const profile::Surface> surfaces,
                                                     std::string_view label_suffix) {
  std::vector<gpu::Buffer> out;
  for (const auto& surface : surfaces) {
    if (!surface.enabled) continue;
    const auto vertices = surface_quad_vertices(surface);
    out.push_back(device.create_buffer_init(
        {fmt::format("tp_vb_{}{}", profile::surface_role_display_text(surface.role), label_suffix),
         sizeof(vertices), gpu::BufferUsage::kVertex},
        std::as_bytes(std::span(vertices))));
  }
  return out;
}

std::array<float, 3> role_tint(profile::SurfaceRole role) {
  using profile::SurfaceRole;
  switch (role) {
    case SurfaceRole::LeftWall:
      return {1.0f, 0.2f, 0.2f};
    case SurfaceRole::FrontWall:
      return {0.2f, 1.0f, 0.2f};
    case SurfaceRole::RightWall:
      return {0.2f, 0.2f, 1.0f};
    case SurfaceRole::Floor:
      return {1.0f, 1.0f, 0.2f};
    case SurfaceRole::Ceiling:
      return {0.2f, 1.0f, 1.0f};
    case SurfaceRole::Custom:
      return {1.0f, 0.2f, 1.0f};
  }
  return {1.0f, 0.2f, 1.0f};
}

std::array<std::byte, kTestPatternUniformSize> test_pattern_uniforms(const Mat4& mvp,
                                                                     profile::SurfaceRole role) {
  std::array<std::byte, kTestPatternUniformSize> block{};
  std::memcpy(block.data(), mvp.data(), 64);
  const auto tint = role_tint(role);
  const std::array<float, 4> color{tint[0], tint[1], tint[2], 1.0f};
  std::memcpy(block.data() + 64, color.data(), 16);
  const float grid_scale = 0.2f;  // metres per grid cell
  std::memcpy(block.data() + 80, &grid_scale, 4);
  return block;
}

std::uint32_t saturate_to_u32(float value) {
  if (!(value > 0.0f)) return 0;  // negative, zero and NaN
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::array<float, 4> surface_viewport_px(const profile::RoomProfile& profile, const profile::Surface& surface,
                                         gpu::Extent2d target) {
  const auto& r = surface.viewport_rect;
  const float x = static_cast<float>(r.x);
  const float y = static_cast<float>(r.y);
  const float w = static_cast<float>(r.w);
  const float h = static_cast<float>(r.h);
  if (profile.reference_mosaic_width != 0 && profile.reference_mosaic_height != 0) {
    const float sx = static_cast<float>(target.width) / static_cast<float>(profile.reference_mosaic_width);
    const float sy = static_cast<float>(target.height) / static_cast<float>(profile.reference_mosaic_height);
    return {x * sx, y * sy, w * sx, h * sy};
  }
  return {x, y, w, h};
}

std::array<float, 4> surface_viewport_px(const Renderer& renderer, const profile::Surface& surface) {
  return surface_viewport_px(renderer.profile, surface, renderer.target_size());
}

void render_test_pattern(Renderer& renderer, const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
  renderer.device.make_current();
  const auto surfaces = renderer.enabled_surfaces();
  if (surfaces.empty()) return;
  const ViewState view = renderer.view_state();
  std::vector<std::pair<std::size_t, const profile::Surface*>> drawable;
  for (std::size_t j = 0; j < surfaces.size(); ++j) {
    if (j >= renderer.tp_uniform_buffers.size()) continue;
    const auto& surface = *surfaces[j];
    const auto mvp = surface_view_projection(view, surface);
    if (!mvp) {
      log::warn(kLogTarget, "Skip {}: bad projection", profile::surface_role_display_text(surface.role));
      continue;
    }
    const auto block = test_pattern_uniforms(*mvp, surface.role);
    renderer.queue.write_buffer(renderer.tp_uniform_buffers[j], 0, block);
    drawable.emplace_back(j, &surface);
  }
  if (drawable.empty()) return;

  gpu::RenderPassDescriptor pass_desc;
  pass_desc.label = "tp_all";
  pass_desc.color_attachments.push_back({target, gpu::Color{0.0, 0.0, 0.0, 1.0}, gpu::StoreOp::Store});
  auto pass = encoder.begin_render_pass(pass_desc);
  pass.set_pipeline(renderer.tp_pipeline);
  for (const auto& [j, surface] : drawable) {
    if (j >= renderer.tp_bind_groups.size() || j >= renderer.tp_vertex_buffers.size()) continue;
    const auto vp = surface_viewport_px(renderer, *surface);
    pass.set_viewport(vp[0], vp[1], vp[2], vp[3], 0.0f, 1.0f);
    pass.set_scissor_rect(saturate_to_u32(vp[0]), saturate_to_u32(vp[1]), saturate_to_u32(vp[2]),
                          saturate_to_u32(vp[3]));
    pass.set_bind_group(0, renderer.tp_bind_groups[j]);
    pass.set_vertex_buffer(0, renderer.tp_vertex_buffers[j]);
    pass.draw(6, 1, 0, 0);
  }
  pass.end();
}

}  // namespace ostrel::renderer
