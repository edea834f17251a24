// The Gaussian splat pass: the pipeline and its per-surface uniforms, the upload and clearing
// of a scene, and the per-frame draw of one instanced four-vertex strip per surface.
#include "renderer/passes/splats.h"

#include <fmt/format.h>

#include <algorithm>

namespace ostrel::renderer {

Mat4 splat_mvp(const Mat4& view_projection, const Vec3& camera) {
  const Mat4 t{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -camera[0], -camera[1], -camera[2], 1};
  return mat4_multiply(view_projection, t);
}

expected<SplatPass, std::string> SplatPass::create(gpu::Device& device, gpu::TextureFormat format,
                                                   std::string_view label_suffix) {
  auto text = shader_text("gaussian_splat.glsl");
  if (!text) return unexpected(std::move(text.error()));
  SplatPass p;
  p.label_suffix_ = label_suffix;
  const auto label = [&](std::string_view base) { return std::string(base) + p.label_suffix_; };
  const auto shader = device.create_shader_module({label("gaussiansplat"), std::move(*text)});
  const auto vf = gpu::ShaderStage::kVertex | gpu::ShaderStage::kFragment;
  p.bind_group_layout = device.create_bind_group_layout(
      {label("gaussiansplat_bgl"), {{0, vf, gpu::BindingType::UniformBuffer, false, std::nullopt, true}}});
  const auto layout = device.create_pipeline_layout({label("gaussiansplat_pll"), {p.bind_group_layout}});
  gpu::RenderPipelineDescriptor d;
  d.label = label("gaussiansplat");
  d.layout = layout;
  d.module = shader;
  d.vertex_buffers = {{sizeof(gaussian_splat::SplatInstance),
                       gpu::VertexStepMode::Instance,
                       {{gpu::VertexFormat::Float32x3, 0, 0},
                        {gpu::VertexFormat::Float32, 12, 1},
                        {gpu::VertexFormat::Float32x4, 16, 2}}}};
  d.topology = gpu::PrimitiveTopology::TriangleStrip;
  d.front_face = gpu::FrontFace::Ccw;
  d.cull_mode = gpu::CullMode::None;
  d.targets = {{format, gpu::BlendState::premultiplied_alpha_blending(), gpu::ColorWrites::kAll}};
  p.pipeline = device.create_render_pipeline(d);
  return p;
}

void SplatPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile) {
  const std::size_t n = count_enabled(profile);
  if (surfaces_built_ && n == uniform_buffers.size()) return;
  // The first set carries the renderer's label suffix, sets made again for a profile do not.
  const std::string suffix = surfaces_built_ ? std::string() : label_suffix_;
  uniform_buffers.clear();
  bind_groups.clear();
  for (std::size_t i = 0; i < n; ++i) {
    uniform_buffers.push_back(
        uniform_buffer(device, fmt::format("gaussiansplat_uniforms_{}{}", i, suffix), kSplatUniformSize));
    bind_groups.push_back(
        uniform_bind_group(device, "gaussiansplat_bg" + suffix, bind_group_layout, uniform_buffers.back()));
  }
  surfaces_built_ = true;
}

void SplatPass::replace_instance_buffer(gpu::Device& device,
                                        std::span<const gaussian_splat::SplatInstance> ordered) {
  instance_buffer = device.create_buffer_init({"gaussiansplat_instances", ordered.size_bytes(),
                                               gpu::BufferUsage::kVertex | gpu::BufferUsage::kCopyDst},
                                              std::as_bytes(ordered));
  ++serial_;
}

bool SplatPass::upload(gpu::Device& device, std::shared_ptr<const gaussian_splat::SplatScene> scene) {
  instance_buffer.reset();
  ++serial_;
  if (!scene) {
    clear();
    return false;
  }
  loaded_ =
      LoadedSplatScene{scene->label, scene->format, scene->splat_count, scene->bounds_min, scene->bounds_max};
  scene_ = std::move(scene);
  if (scene_->instances.empty()) return false;
  // Once, from the origin; a moved camera's order arrives through replace_order.
  replace_instance_buffer(device, gaussian_splat::order_back_to_front(scene_->instances, {0.0f, 0.0f, 0.0f}));
  return true;
}

bool SplatPass::replace_order(gpu::Device& device,
                              const std::shared_ptr<const gaussian_splat::SplatScene>& scene,
                              std::span<const gaussian_splat::SplatInstance> ordered) {
  if (!scene || scene != scene_ || !instance_buffer || ordered.size() != scene->instances.size())
    return false;
  replace_instance_buffer(device, ordered);
  return true;
}

void SplatPass::clear() {
  scene_.reset();
  loaded_.reset();
  instance_buffer.reset();
  ++serial_;
}

void SplatPass::draw(const PassFrame& frame, const Vec3& camera, gpu::CommandEncoder& encoder,
                     const gpu::TextureView& target) {
  const std::size_t count = instance_count();
  if (count == 0 || bind_groups.empty() || !instance_buffer) {
    clear_pass(encoder, target, "gaussiansplat_empty", 1.0);
    return;
  }
  if (frame.surfaces.empty()) return;
  clear_pass(encoder, target, "gaussiansplat_full_clear", 1.0);
  // A surface without a slot, or one that cannot be projected, stays black for the frame.
  for (const auto& d : projectable_surfaces(frame, std::min(uniform_buffers.size(), bind_groups.size()))) {
    write_uniforms(frame.queue, uniform_buffers[d.index], SplatUniforms{splat_mvp(d.mvp, camera)});
    gpu::RenderPassDescriptor desc;
    desc.label = "gaussiansplat_surface";
    desc.color_attachments.push_back({target, std::nullopt, gpu::StoreOp::Store});
    auto pass = encoder.begin_render_pass(desc);
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, *instance_buffer);
    set_surface_viewport(pass, frame, *d.surface);
    pass.set_bind_group(0, bind_groups[d.index]);
    pass.draw(4, static_cast<std::uint32_t>(count), 0, 0);
    pass.end();
  }
}

}  // namespace ostrel::renderer
