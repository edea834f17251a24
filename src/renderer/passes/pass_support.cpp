// The helpers every pass shares: shader texts, uniform buffers, the sphere layout and mesh,
// samplers and surface viewports.
#include "renderer/passes/pass_support.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "util/embedded.h"
#include "util/log.h"

namespace ostrel::renderer {

namespace {

expected<std::string, std::string> shader_text_at(std::string_view file, int depth) {
  auto text = embedded::find(embedded::shaders_files(), file);
  if (!text) return unexpected(fmt::format("shader text {} is missing from the program", file));
  constexpr std::string_view kInclude = "#include \"";
  std::string out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    if (!line.starts_with(kInclude)) {
      out += line;
      continue;
    }
    const auto close = line.find('"', kInclude.size());
    if (close == std::string_view::npos || depth >= 4)
      return unexpected(fmt::format("shader text {}: unusable include line", file));
    auto included = shader_text_at(line.substr(kInclude.size(), close - kInclude.size()), depth + 1);
    if (!included) return included;
    out += *included;
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return out;
}

// One vertex buffer of stride 20: location 0 = float32x3 at 0, location 1 = float32x2 at 12.
std::vector<gpu::VertexBufferLayout> sphere_vertex_layout() {
  return {{sizeof(SphereVertex),
           gpu::VertexStepMode::Vertex,
           {{gpu::VertexFormat::Float32x3, offsetof(SphereVertex, position), 0},
            {gpu::VertexFormat::Float32x2, offsetof(SphereVertex, uv), 1}}}};
}

}  // namespace

std::vector<const profile::Surface*> enabled_surfaces_of(const profile::RoomProfile& profile) {
  std::vector<const profile::Surface*> out;
  for (const auto& s : profile.surfaces)
    if (s.enabled) out.push_back(&s);
  return out;
}

std::size_t count_enabled(const profile::RoomProfile& profile) {
  std::size_t n = 0;
  for (const auto& s : profile.surfaces) n += s.enabled ? 1 : 0;
  return n;
}

expected<std::string, std::string> shader_text(std::string_view file) { return shader_text_at(file, 0); }

gpu::Buffer uniform_buffer(gpu::Device& device, std::string label, std::uint64_t size) {
  return device.create_buffer(
      {std::move(label), size, gpu::BufferUsage::kUniform | gpu::BufferUsage::kCopyDst});
}

gpu::BindGroup uniform_bind_group(gpu::Device& device, std::string label, const gpu::BindGroupLayout& layout,
                                  const gpu::Buffer& buffer) {
  return device.create_bind_group(
      {std::move(label), layout, {{0, gpu::BufferBinding{buffer, 0, std::nullopt}}}});
}

gpu::RenderPipeline sphere_layout_pipeline(gpu::Device& device, std::string label,
                                           const gpu::PipelineLayout& layout, const gpu::ShaderModule& module,
                                           gpu::CullMode cull, gpu::BlendState blend,
                                           gpu::TextureFormat format) {
  gpu::RenderPipelineDescriptor d;
  d.label = std::move(label);
  d.layout = layout;
  d.module = module;
  d.vertex_buffers = sphere_vertex_layout();
  d.cull_mode = cull;
  d.targets = {{format, blend, gpu::ColorWrites::kAll}};
  return device.create_render_pipeline(d);
}

std::vector<gpu::BindGroupLayoutEntry> content_layout_entries() {
  using gpu::BindingType;
  const auto vf = gpu::ShaderStage::kVertex | gpu::ShaderStage::kFragment;
  return {{0, vf, BindingType::UniformBuffer, false, std::nullopt, true},
          {1, gpu::ShaderStage::kFragment, BindingType::Texture, false, std::nullopt, true},
          {2, gpu::ShaderStage::kFragment, BindingType::Texture, false, std::nullopt, true},
          {3, gpu::ShaderStage::kFragment, BindingType::Sampler, false, std::nullopt, true}};
}

gpu::SamplerDescriptor linear_sampler(std::string label, gpu::AddressMode u, gpu::AddressMode v,
                                      gpu::AddressMode w) {
  gpu::SamplerDescriptor d;
  d.label = std::move(label);
  d.address_mode_u = u;
  d.address_mode_v = v;
  d.address_mode_w = w;
  d.mag_filter = gpu::FilterMode::Linear;
  d.min_filter = gpu::FilterMode::Linear;
  d.mipmap_filter = gpu::FilterMode::Linear;
  d.lod_min_clamp = 0.0f;
  d.lod_max_clamp = 32.0f;
  d.anisotropy_clamp = 1;
  return d;
}

UvSphere build_uv_sphere() {
  constexpr int kRings = 32;
  constexpr int kSteps = 64;
  const float pi = std::numbers::pi_v<float>;
  UvSphere sphere;
  sphere.vertices.reserve((kRings + 1) * (kSteps + 1));
  for (int c = 0; c <= kRings; ++c) {
    const float theta = static_cast<float>(c) * pi / static_cast<float>(kRings);
    for (int e = 0; e <= kSteps; ++e) {
      const float phi = static_cast<float>(e) * 2.0f * pi / static_cast<float>(kSteps);
      sphere.vertices.push_back(
          {{std::sin(phi) * std::sin(theta), std::cos(theta), std::cos(phi) * std::sin(theta)},
           {static_cast<float>(e) / kSteps, static_cast<float>(c) / kRings}});
    }
  }
  sphere.indices.reserve(kRings * kSteps * 6);
  for (std::uint32_t c = 0; c < kRings; ++c)
    for (std::uint32_t e = 0; e < kSteps; ++e) {
      const std::uint32_t i0 = (kSteps + 1) * c + e;
      const std::uint32_t i1 = i0 + kSteps + 1;
      sphere.indices.insert(sphere.indices.end(), {i0, i1, i0 + 1, i0 + 1, i1, i1 + 1});
    }
  return sphere;
}

SphereMesh SphereMesh::create(gpu::Device& device, std::string_view base, std::string_view label_suffix) {
  const UvSphere sphere = build_uv_sphere();
  SphereMesh mesh;
  mesh.vertex_buffer =
      device.create_buffer_init({fmt::format("{}_verts{}", base, label_suffix),
                                 sphere.vertices.size() * sizeof(SphereVertex), gpu::BufferUsage::kVertex},
                                std::as_bytes(std::span(sphere.vertices)));
  mesh.index_buffer =
      device.create_buffer_init({fmt::format("{}_idx{}", base, label_suffix),
                                 sphere.indices.size() * sizeof(std::uint32_t), gpu::BufferUsage::kIndex},
                                std::as_bytes(std::span(sphere.indices)));
  mesh.index_count = static_cast<std::uint32_t>(sphere.indices.size());
  return mesh;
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

void set_surface_viewport(gpu::RenderPass& pass, const PassFrame& frame, const profile::Surface& surface) {
  const auto vp = surface_viewport_px(frame.profile, surface, frame.target_size);
  pass.set_viewport(vp[0], vp[1], vp[2], vp[3], 0.0f, 1.0f);
  pass.set_scissor_rect(saturate_to_u32(vp[0]), saturate_to_u32(vp[1]), saturate_to_u32(vp[2]),
                        saturate_to_u32(vp[3]));
}

std::vector<SurfaceDraw> projectable_surfaces(const PassFrame& frame, std::size_t list_size) {
  std::vector<SurfaceDraw> out;
  for (std::size_t j = 0; j < frame.surfaces.size() && j < list_size; ++j) {
    const auto& surface = *frame.surfaces[j];
    const auto mvp = surface_view_projection(frame.view, surface);
    if (!mvp) {
      log::warn(kLogTarget, "Skip {}: bad projection", profile::surface_role_display_text(surface.role));
      continue;
    }
    out.push_back({j, &surface, *mvp});
  }
  return out;
}

gpu::RenderPass begin_cleared_pass(gpu::CommandEncoder& encoder, const gpu::TextureView& target,
                                   std::string label) {
  gpu::RenderPassDescriptor desc;
  desc.label = std::move(label);
  desc.color_attachments.push_back({target, gpu::Color{0.0, 0.0, 0.0, 1.0}, gpu::StoreOp::Store});
  return encoder.begin_render_pass(desc);
}

void clear_pass(gpu::CommandEncoder& encoder, const gpu::TextureView& target, std::string label,
                double alpha) {
  gpu::RenderPassDescriptor desc;
  desc.label = std::move(label);
  desc.color_attachments.push_back({target, gpu::Color{0.0, 0.0, 0.0, alpha}, gpu::StoreOp::Store});
  encoder.begin_render_pass(desc).end();
}

}  // namespace ostrel::renderer
