// The test pattern pass: one flat quad per enabled surface, painted with a role-tinted metre grid
// (one render pass "tp_all"). Loop thread only.
#pragma once
#include <array>
#include <cstddef>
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

  gpu::RenderPipeline pipeline;
  gpu::BindGroupLayout bind_group_layout;
  // Per enabled surface.
  std::vector<gpu::Buffer> uniform_buffers;
  std::vector<gpu::BindGroup> bind_groups;
  std::vector<gpu::Buffer> vertex_buffers;

 private:
  std::string label_suffix_;
};

}  // namespace ostrel::renderer
