// The test pattern pass: role-tinted metre grids on flat quads, one per enabled surface.
#include "renderer/passes/test_pattern.h"

#include <fmt/format.h>

#include <algorithm>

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

namespace {

constexpr std::array<std::array<float, 3>, 4> kFlatVariants{
    {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};

std::array<float, 3> triangle_flat_axes(const profile::Point3& a, const profile::Point3& b,
                                        const profile::Point3& c) {
  const std::array<double, 3> e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const std::array<double, 3> e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const std::array<double, 3> n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                e1[0] * e2[1] - e1[1] * e2[0]};
  const double sum = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  std::array<float, 3> out{};
  for (int a_ = 0; a_ < 3; ++a_) out[a_] = sum >= 1e-30 && n[a_] * n[a_] >= 0.998001 * sum ? 1.0f : 0.0f;
  return out;
}

int flat_variant_of(const profile::Surface& surface) {
  const auto axes = quad_flat_axes(surface);
  if (!axes) return -1;
  for (std::size_t i = 0; i < kFlatVariants.size(); ++i)
    if (kFlatVariants[i] == *axes) return static_cast<int>(i);
  return -1;
}

}  // namespace

std::optional<std::array<float, 3>> quad_flat_axes(const profile::Surface& surface) {
  const auto& c = surface.corners;
  const auto first = triangle_flat_axes(c[profile::kTopLeft], c[profile::kBottomLeft], c[profile::kTopRight]);
  const auto second =
      triangle_flat_axes(c[profile::kTopRight], c[profile::kBottomLeft], c[profile::kBottomRight]);
  if (first != second) return std::nullopt;
  return first;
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

TestPatternUniforms test_pattern_uniforms(const Mat4& mvp, profile::SurfaceRole role) {
  const auto tint = role_tint(role);
  TestPatternUniforms block;
  block.mvp = mvp;
  block.viewport_color = {tint[0], tint[1], tint[2], 1.0f};
  block.grid_scale = 0.2f;
  return block;
}

expected<TestPatternPass, std::string> TestPatternPass::create(gpu::Device& device, gpu::TextureFormat format,
                                                               std::string_view label_suffix) {
  auto text = shader_text("test_pattern.glsl");
  if (!text) return unexpected(std::move(text.error()));
  TestPatternPass p;
  p.label_suffix_ = label_suffix;
  const auto label = [&](std::string_view base) { return std::string(base) + p.label_suffix_; };
  const auto shader = device.create_shader_module({label("test_pattern"), *text});
  const auto vf = gpu::ShaderStage::kVertex | gpu::ShaderStage::kFragment;
  p.bind_group_layout = device.create_bind_group_layout(
      {label("tp_bgl"), {{0, vf, gpu::BindingType::UniformBuffer, false, std::nullopt, true}}});
  const auto layout = device.create_pipeline_layout({label("tp_pll"), {p.bind_group_layout}});
  p.pipeline = sphere_layout_pipeline(device, label("test_pattern"), layout, shader, gpu::CullMode::None,
                                      gpu::BlendState::replace(), format);
  for (std::size_t i = 0; i < kFlatVariants.size(); ++i) {
    const auto& a = kFlatVariants[i];
    const auto variant = device.create_shader_module(
        {label(fmt::format("test_pattern_flat_{}", i)),
         fmt::format("#define FLAT_AXES vec3({:.1f}, {:.1f}, {:.1f})\n", a[0], a[1], a[2]) + *text});
    p.flat_pipelines[i] =
        sphere_layout_pipeline(device, label(fmt::format("test_pattern_flat_{}", i)), layout, variant,
                               gpu::CullMode::None, gpu::BlendState::replace(), format);
  }
  return p;
}

void TestPatternPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile) {
  vertex_buffers = create_surface_quad_buffers(device, profile.surfaces, label_suffix_);
  flat_variants.clear();
  for (const auto* surface : enabled_surfaces_of(profile)) flat_variants.push_back(flat_variant_of(*surface));
  const std::size_t n = count_enabled(profile);
  if (n == uniform_buffers.size()) return;
  uniform_buffers.clear();
  bind_groups.clear();
  for (std::size_t i = 0; i < n; ++i) {
    uniform_buffers.push_back(uniform_buffer(device, fmt::format("tp_uniforms_{}{}", i, label_suffix_),
                                             sizeof(TestPatternUniforms)));
    bind_groups.push_back(
        uniform_bind_group(device, "tp_bg" + label_suffix_, bind_group_layout, uniform_buffers.back()));
  }
}

void TestPatternPass::draw(const PassFrame& frame, gpu::CommandEncoder& encoder,
                           const gpu::TextureView& target) {
  const auto drawable = projectable_surfaces(
      frame, std::min({uniform_buffers.size(), bind_groups.size(), vertex_buffers.size()}));
  if (drawable.empty()) return;
  for (const auto& d : drawable)
    write_uniforms(frame.queue, uniform_buffers[d.index], test_pattern_uniforms(d.mvp, d.surface->role));

  auto pass = begin_cleared_pass(encoder, target, "tp_all");
  const gpu::RenderPipeline* bound = nullptr;
  for (const auto& d : drawable) {
    const int variant = d.index < flat_variants.size() ? flat_variants[d.index] : -1;
    const gpu::RenderPipeline& wanted = variant >= 0 ? flat_pipelines[variant] : pipeline;
    if (bound != &wanted) pass.set_pipeline(wanted);
    bound = &wanted;
    set_surface_viewport(pass, frame, *d.surface);
    pass.set_bind_group(0, bind_groups[d.index]);
    pass.set_vertex_buffer(0, vertex_buffers[d.index]);
    pass.draw(6, 1, 0, 0);
  }
  pass.end();
}

}  // namespace ostrel::renderer
