// What the passes share: the frame every pass draws from, shader texts, the sphere mesh and
// the small GPU helpers (uniform buffers, the sphere vertex layout, viewports) each pass
// would otherwise write again. Internal to the renderer area. Loop thread only.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.h"
#include "profile/profile.h"
#include "renderer/projection.h"
#include "util/expected.h"

namespace ostrel::renderer {

inline constexpr std::string_view kLogTarget = "ostrel_runtime::renderer";

// Position x, y, z then texture coordinate u, v: five f32, 20 bytes, tightly packed.
struct SphereVertex {
  float position[3];
  float uv[2];
};
static_assert(sizeof(SphereVertex) == 20);
using QuadVertex = SphereVertex;

// What one frame gives every pass: the view it is seen from, the profile's enabled surfaces
// (index = enabled position, the index of the pass's per-surface lists) and the target size.
struct PassFrame {
  gpu::Device& device;
  gpu::Queue& queue;
  const profile::RoomProfile& profile;
  std::vector<const profile::Surface*> surfaces;
  ViewState view;
  gpu::Extent2d target_size;
  float content_zoom = 1.0f;
};

// The enabled surfaces of a profile, in profile order.
std::vector<const profile::Surface*> enabled_surfaces_of(const profile::RoomProfile& profile);
std::size_t count_enabled(const profile::RoomProfile& profile);

// A shader's text from the program's embedded files, with every line `#include "name"` replaced
// by that file's text (shared functions live once; GLSL itself has no includes).
expected<std::string, std::string> shader_text(std::string_view file);

// A uniform buffer of `size` bytes that queue writes fill.
gpu::Buffer uniform_buffer(gpu::Device& device, std::string label, std::uint64_t size);
// A bind group holding one uniform buffer at binding 0.
gpu::BindGroup uniform_bind_group(gpu::Device& device, std::string label, const gpu::BindGroupLayout& layout,
                                  const gpu::Buffer& buffer);
// Whole-struct uniform write: the block type's own layout, checked where the type is declared.
template <class Block>
void write_uniforms(gpu::Queue& queue, const gpu::Buffer& buffer, const Block& block) {
  queue.write_buffer(buffer, 0, std::as_bytes(std::span(&block, 1)));
}

// A pipeline drawing vertices of the sphere layout (SphereVertex) into one colour target.
gpu::RenderPipeline sphere_layout_pipeline(gpu::Device& device, std::string label,
                                           const gpu::PipelineLayout& layout, const gpu::ShaderModule& module,
                                           gpu::CullMode cull, gpu::BlendState blend,
                                           gpu::TextureFormat format);
// The four entries of the sphere and video layouts: uniforms, two float textures, a sampler.
std::vector<gpu::BindGroupLayoutEntry> content_layout_entries();

// A trilinear sampler with the given address modes, as every textured pass uses.
gpu::SamplerDescriptor linear_sampler(std::string label, gpu::AddressMode u, gpu::AddressMode v,
                                      gpu::AddressMode w);

struct UvSphere {
  std::vector<SphereVertex> vertices;  // 2145
  std::vector<std::uint32_t> indices;  // 12288
};
// The unit sphere panoramas and 360-degree video are drawn on: 33 rings x 65 steps.
UvSphere build_uv_sphere();

// The sphere uploaded: vertex and index buffers labelled "<base>_verts" and "<base>_idx".
struct SphereMesh {
  gpu::Buffer vertex_buffer;
  gpu::Buffer index_buffer;
  std::uint32_t index_count = 0;
  static SphereMesh create(gpu::Device& device, std::string_view base, std::string_view label_suffix);
};

// A surface's viewport in target pixels (x, y, width, height): its viewport rectangle scaled
// from reference-mosaic pixels to the target when both mosaic dimensions are non-zero.
std::array<float, 4> surface_viewport_px(const profile::RoomProfile& profile, const profile::Surface& surface,
                                         gpu::Extent2d target);
// A float converted to u32 with saturation (negative or NaN 0, fractions cut off).
std::uint32_t saturate_to_u32(float value);
// Sets the pass's viewport and scissor to the surface's viewport.
void set_surface_viewport(gpu::RenderPass& pass, const PassFrame& frame, const profile::Surface& surface);

// An enabled surface a pass draws this frame: its index in the pass's per-surface lists and
// its view-projection.
struct SurfaceDraw {
  std::size_t index = 0;
  const profile::Surface* surface = nullptr;
  Mat4 mvp{};
};
// The frame's surfaces that have an entry in lists of `list_size` and can be projected; the
// ones that cannot are logged and left out for the frame.
std::vector<SurfaceDraw> projectable_surfaces(const PassFrame& frame, std::size_t list_size);

// Begins a pass that clears the target to opaque black.
gpu::RenderPass begin_cleared_pass(gpu::CommandEncoder& encoder, const gpu::TextureView& target,
                                   std::string label);
// A colour pass with no draws: clears the target to black with the given alpha.
void clear_pass(gpu::CommandEncoder& encoder, const gpu::TextureView& target, std::string label,
                double alpha);

}  // namespace ostrel::renderer
