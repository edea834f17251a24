// The test pattern pass: one flat quad per enabled surface, painted with a role-tinted metre grid
// (one render pass "tp_all"). Loop thread only.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "renderer/passes/pass_support.h"

namespace ostrel::renderer {

// The shader's uniform block (std140).
struct TestPatternUniforms {
  Mat4 mvp{};
  std::array<float, 4> viewport_color{};  // role tint, alpha 1
  float grid_scale = 0.0f;                // metres per minor grid cell
  std::array<float, 7> padding{};
};
static_assert(sizeof(TestPatternUniforms) == 112);
static_assert(offsetof(TestPatternUniforms, viewport_color) == 64);
static_assert(offsetof(TestPatternUniforms, grid_scale) == 80);

// The role tint of the test pattern (r, g, b).
std::array<float, 3> role_tint(profile::SurfaceRole role);
// The uniform block of one surface.
TestPatternUniforms test_pattern_uniforms(const Mat4& mvp, profile::SurfaceRole role);
// The six vertices of a surface's quad (two triangles, stored corners, no eye-level adjustment).
std::array<QuadVertex, 6> surface_quad_vertices(const profile::Surface& surface);
// The room axes a surface's quad lies across (1 for each axis it is perpendicular to, by the
// rule the shader applies per pixel: |n_a| >= 0.999 |n|), or none when the quad's two
// triangles disagree (a bent quad), whose axes the shader then finds per pixel.
std::optional<std::array<float, 3>> quad_flat_axes(const profile::Surface& surface);
// One quad vertex buffer per enabled surface, in enabled order, labelled "tp_vb_<Role>".
std::vector<gpu::Buffer> create_surface_quad_buffers(gpu::Device& device,
                                                     std::span<const profile::Surface> surfaces,
                                                     std::string_view label_suffix = "");

class TestPatternPass {
 public:
  [[nodiscard]] static expected<TestPatternPass, std::string> create(gpu::Device& device,
                                                                     gpu::TextureFormat format,
                                                                     std::string_view label_suffix);
  TestPatternPass() = default;

  // The per-surface resources for a profile, at construction and on every profile change: the
  // quads always follow the corners; uniform buffers and bind groups are kept while the
  // enabled-surface count stays the same.
  void set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile);

  // Draws every enabled surface that can be projected into `target`, cleared to black first; no
  // pass at all when none can.
  void draw(const PassFrame& frame, gpu::CommandEncoder& encoder, const gpu::TextureView& target);

  // Finds the axes a surface lies across per pixel; any quad can be drawn with it.
  gpu::RenderPipeline pipeline;
  // The same pattern with the flat axes fixed: none, x, y, z (kFlatVariants order).
  std::array<gpu::RenderPipeline, 4> flat_pipelines;
  gpu::BindGroupLayout bind_group_layout;
  // Per enabled surface.
  std::vector<gpu::Buffer> uniform_buffers;
  std::vector<gpu::BindGroup> bind_groups;
  std::vector<gpu::Buffer> vertex_buffers;
  // Which pipeline draws the surface: an index of flat_pipelines, or -1 for `pipeline`.
  std::vector<int> flat_variants;

 private:
  std::string label_suffix_;
};

}  // namespace ostrel::renderer
