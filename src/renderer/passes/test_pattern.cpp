// The test pattern pass: role-tinted metre grids on flat quads, one per enabled surface.
#include "renderer/passes/test_pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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

// The shader's definitions for a flat variant: the axes the surface runs along and where room x
// and y are among them (see test_pattern.glsl).
std::string flat_variant_defines(std::size_t variant) {
  struct Plane {
    const char* swizzle;
    const char* x;
    const char* y;
  };
  constexpr std::array<Plane, 4> kPlanes{
      {{"xyz", "x", "y"}, {"yz", "", "x"}, {"xz", "x", ""}, {"xy", "x", "y"}}};
  const auto& a = kFlatVariants[variant];
  const auto& p = kPlanes[variant];
  return fmt::format(
      "#define FLAT_AXES vec3({:.1f}, {:.1f}, {:.1f})\n#define PLANE {}\n#define PLANE_VEC vec{}\n"
      "#define PLANE_X {}\n#define PLANE_Y {}\n#define SKIP_X {}\n#define SKIP_Y {}\n",
      a[0], a[1], a[2], p.swizzle, std::string_view(p.swizzle).size(), *p.x ? p.x : "x", *p.y ? p.y : "x",
      a[0] > 0.0f ? 1 : 0, a[1] > 0.0f ? 1 : 0);
}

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

using Point = std::array<double, 3>;

// The point where the edge a-b meets the plane `axis` = `value`. The edge's ends are taken in
// one fixed order, so that the two triangles sharing an edge cut it at the very same point.
Point edge_cut(Point a, Point b, int axis, double value) {
  if (b < a) std::swap(a, b);
  const double t = (value - a[axis]) / (b[axis] - a[axis]);
  return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

// The part of a convex polygon on the side of the plane `axis` = `value` that `keep_above`
// names (Sutherland-Hodgman).
std::vector<Point> clipped(const std::vector<Point>& polygon, int axis, double value, bool keep_above) {
  std::vector<Point> out;
  const auto inside = [&](const Point& p) { return keep_above ? p[axis] >= value : p[axis] <= value; };
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const Point& a = polygon[i];
    const Point& b = polygon[(i + 1) % polygon.size()];
    if (inside(a)) out.push_back(a);
    if (inside(a) != inside(b)) out.push_back(edge_cut(a, b, axis, value));
  }
  return out;
}

}  // namespace

std::optional<std::vector<QuadVertex>> grid_line_triangles(const profile::Surface& surface,
                                                           const std::array<float, 3>& flat_axes,
                                                           std::size_t max_vertices) {
  // Half-widths in minor cells of what the pattern shader draws off the plain tint: minor lines
  // reach 2 x 0.02 cells from their plane, major ones 1.6 x 0.02 major cells (every fifth
  // minor plane), the axis lines 0.01 m (inside the major line at 0). The margin keeps
  // rounding from leaving a line's edge pixel out; what it adds is drawn right anyway.
  constexpr double kMargin = 0.002;
  constexpr double kMinorHalf = 0.04 + kMargin;
  constexpr double kMajorHalf = 5.0 * 0.032 + kMargin;
  const auto quad = surface_quad_vertices(surface);
  std::vector<QuadVertex> out;
  for (std::size_t first = 0; first < quad.size(); first += 3) {
    std::vector<Point> triangle;
    for (std::size_t k = first; k < first + 3; ++k)
      triangle.push_back({quad[k].position[0] / double{kGridCellMetres},
                          quad[k].position[1] / double{kGridCellMetres},
                          quad[k].position[2] / double{kGridCellMetres}});
    for (int axis = 0; axis < 3; ++axis) {
      if (flat_axes[static_cast<std::size_t>(axis)] > 0.0f) continue;
      double low = triangle[0][axis];
      double high = low;
      for (const auto& p : triangle) {
        low = std::min(low, p[axis]);
        high = std::max(high, p[axis]);
      }
      if (!std::isfinite(low) || !std::isfinite(high)) return std::nullopt;
      if ((high - low) * 6.0 * 2.0 > static_cast<double>(max_vertices)) return std::nullopt;
      for (double plane = std::ceil(low - kMajorHalf); plane <= high + kMajorHalf; plane += 1.0) {
        const double half = std::fmod(std::abs(plane), 5.0) == 0.0 ? kMajorHalf : kMinorHalf;
        const auto piece = clipped(clipped(triangle, axis, plane - half, true), axis, plane + half, false);
        for (std::size_t i = 1; i + 1 < piece.size(); ++i)
          for (const Point* p : {&piece[0], &piece[i], &piece[i + 1]})
            out.push_back(QuadVertex{
                {static_cast<float>((*p)[0] * kGridCellMetres), static_cast<float>((*p)[1] * kGridCellMetres),
                 static_cast<float>((*p)[2] * kGridCellMetres)},
                {0.0f, 0.0f}});
        if (out.size() > max_vertices) return std::nullopt;
      }
    }
  }
  return out;
}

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
  block.grid_scale = kGridCellMetres;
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
  const auto tint =
      device.create_shader_module({label("test_pattern_tint"), "#define TINT_ONLY 1\n" + *text});
  p.tint_pipeline = sphere_layout_pipeline(device, label("test_pattern_tint"), layout, tint,
                                           gpu::CullMode::None, gpu::BlendState::replace(), format);
  for (std::size_t i = 0; i < kFlatVariants.size(); ++i) {
    const auto variant = device.create_shader_module(
        {label(fmt::format("test_pattern_flat_{}", i)), flat_variant_defines(i) + *text});
    p.flat_pipelines[i] =
        sphere_layout_pipeline(device, label(fmt::format("test_pattern_flat_{}", i)), layout, variant,
                               gpu::CullMode::None, gpu::BlendState::replace(), format);
  }
  return p;
}

void TestPatternPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile) {
  vertex_buffers = create_surface_quad_buffers(device, profile.surfaces, label_suffix_);
  flat_variants.clear();
  line_buffers.clear();
  line_vertex_counts.clear();
  for (const auto* surface : enabled_surfaces_of(profile)) {
    const int variant = flat_variant_of(*surface);
    flat_variants.push_back(variant);
    const auto lines = variant >= 0
                           ? grid_line_triangles(*surface, kFlatVariants[static_cast<std::size_t>(variant)])
                           : std::nullopt;
    if (!lines || lines->empty()) {
      line_buffers.emplace_back();
      line_vertex_counts.push_back(lines ? 0 : -1);
      continue;
    }
    line_buffers.push_back(device.create_buffer_init(
        {fmt::format("tp_lines_{}{}", profile::surface_role_display_text(surface->role), label_suffix_),
         lines->size() * sizeof(QuadVertex), gpu::BufferUsage::kVertex},
        std::as_bytes(std::span(*lines))));
    line_vertex_counts.push_back(static_cast<int>(lines->size()));
  }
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
  const auto use = [&](const gpu::RenderPipeline& wanted) {
    if (bound != &wanted) pass.set_pipeline(wanted);
    bound = &wanted;
  };
  for (const auto& d : drawable) {
    const int variant = d.index < flat_variants.size() ? flat_variants[d.index] : -1;
    const int lines = d.index < line_vertex_counts.size() ? line_vertex_counts[d.index] : -1;
    const gpu::RenderPipeline& pattern = variant >= 0 ? flat_pipelines[variant] : pipeline;
    set_surface_viewport(pass, frame, *d.surface);
    pass.set_bind_group(0, bind_groups[d.index]);
    use(lines >= 0 ? tint_pipeline : pattern);
    pass.set_vertex_buffer(0, vertex_buffers[d.index]);
    pass.draw(6, 1, 0, 0);
    if (lines > 0) {
      use(pattern);
      pass.set_vertex_buffer(0, *line_buffers[d.index]);
      pass.draw(static_cast<std::uint32_t>(lines), 1, 0, 0);
    }
  }
  pass.end();
}

}  // namespace ostrel::renderer
