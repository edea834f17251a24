// The object pass: its pipelines and uniform slots, the object list and the per-frame draw plan.
// Its helpers are objects_geometry.cpp (transforms, the built-in cube, box tests),
// objects_upload.cpp (the mesh cache) and objects_surface_passes.cpp (depth and the passes).
#include "renderer/passes/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "util/log.h"

namespace ostrel::renderer {

namespace ma = model_asset;

// ---- The pipeline and its slots ----------------------------------------------------------------

gpu::RenderPipeline object_pipeline(gpu::Device& device, std::string label, const gpu::PipelineLayout& layout,
                                    const gpu::ShaderModule& module, gpu::TextureFormat format,
                                    gpu::BlendState blend) {
  gpu::RenderPipelineDescriptor d;
  d.label = std::move(label);
  d.layout = layout;
  d.module = module;
  d.vertex_buffers = {{12, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x3, 0, 0}}},
                      {12, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x3, 0, 1}}},
                      {8, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x2, 0, 2}}},
                      {16, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x4, 0, 3}}}};
  d.topology = gpu::PrimitiveTopology::TriangleList;
  d.front_face = gpu::FrontFace::Ccw;
  d.cull_mode = gpu::CullMode::None;
  d.depth_stencil = gpu::DepthStencilState{gpu::TextureFormat::Depth24Plus, true, gpu::CompareFunction::Less};
  d.targets = {{format, blend, gpu::ColorWrites::kAll}};
  return device.create_render_pipeline(d);
}

expected<ObjectPass, std::string> ObjectPass::create(gpu::Device& device, gpu::Queue& queue,
                                                     gpu::TextureFormat format,
                                                     std::string_view label_suffix) {
  auto text = shader_text("object_mesh.glsl");
  if (!text) return unexpected(std::move(text.error()));
  ObjectPass p;
  p.label_suffix_ = label_suffix;
  const auto label = [&](std::string_view base) { return std::string(base) + p.label_suffix_; };
  const auto shader = device.create_shader_module({label("object_mesh"), *text});
  const auto plain_shader =
      device.create_shader_module({label("object_mesh_plain"), "#define OBJECT_PLAIN 1\n" + *text});
  const auto vf = gpu::ShaderStage::kVertex | gpu::ShaderStage::kFragment;
  const auto fragment = gpu::ShaderStage::kFragment;
  p.bind_group_layout = device.create_bind_group_layout(
      {label("object_mesh_bgl"), {{0, vf, gpu::BindingType::UniformBuffer, false, std::nullopt, true}}});
  p.material_bind_group_layout = device.create_bind_group_layout(
      {label("object_mesh_material_bgl"),
       {{0, fragment, gpu::BindingType::Texture, false, std::nullopt, true},
        {1, fragment, gpu::BindingType::Texture, false, std::nullopt, true},
        {2, fragment, gpu::BindingType::Texture, false, std::nullopt, true},
        {3, fragment, gpu::BindingType::Sampler, false, std::nullopt, true}}});
  p.pipeline_layout = device.create_pipeline_layout(
      {label("object_mesh_pll"), {p.bind_group_layout, p.material_bind_group_layout}});
  const auto blended = gpu::BlendState::alpha_blending(), opaque = gpu::BlendState::replace();
  p.pipeline = object_pipeline(device, label("object_mesh"), p.pipeline_layout, shader, format, blended);
  p.plain_pipeline =
      object_pipeline(device, label("object_mesh_plain"), p.pipeline_layout, plain_shader, format, blended);
  p.opaque_plain_pipeline = object_pipeline(device, label("object_mesh_plain_opaque"), p.pipeline_layout,
                                            plain_shader, format, opaque);
  p.opaque_pipeline =
      object_pipeline(device, label("object_mesh_opaque"), p.pipeline_layout, shader, format, opaque);

  const auto indices = builtin_cube_indices();
  {
    std::vector<ma::Vec3> positions, normals;
    std::vector<std::array<float, 2>> uvs;
    std::vector<std::array<float, 4>> tangents;
    for (const ObjectVertex& v : builtin_cube_vertices()) {
      positions.push_back({v.position[0], v.position[1], v.position[2]});
      normals.push_back({v.normal[0], v.normal[1], v.normal[2]});
      uvs.push_back({v.uv[0], v.uv[1]});
      tangents.push_back({v.tangent[0], v.tangent[1], v.tangent[2], v.tangent[3]});
    }
    p.cube_vertex_buffer =
        planar_vertex_buffer(device, label("object_cube_vertices"), positions, normals, uvs, tangents);
  }
  p.cube_index_buffer =
      device.create_buffer_init({label("object_cube_indices"), sizeof(indices), gpu::BufferUsage::kIndex},
                                std::as_bytes(std::span(indices)));
  p.cube_index_count = static_cast<std::uint32_t>(indices.size());

  gpu::SamplerDescriptor sampler = linear_sampler("object_material_sampler", gpu::AddressMode::Repeat,
                                                  gpu::AddressMode::Repeat, gpu::AddressMode::ClampToEdge);
  p.material_sampler = device.create_sampler(sampler);
  p.default_material_bind_group = p.material_bind_group(device, queue, ma::ModelMaterial{});
  return p;
}

void ObjectPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile) {
  const std::size_t slots = count_enabled(profile) * kObjectSlotsPerSurface;
  if (surfaces_built_ && slots == uniform_buffers.size()) return;
  const std::string suffix = surfaces_built_ ? std::string() : label_suffix_;
  uniform_buffers.clear();
  bind_groups.clear();
  for (std::size_t s = 0; s < slots; ++s) {
    uniform_buffers.push_back(
        uniform_buffer(device, fmt::format("object_mesh_uniforms_{}{}", s, suffix), kObjectUniformSize));
    bind_groups.push_back(
        uniform_bind_group(device, "object_mesh_bg" + suffix, bind_group_layout, uniform_buffers.back()));
  }
  surfaces_built_ = true;
  ++serial_;
}

void ObjectPass::sync(gpu::Device& device, gpu::Queue& queue, std::vector<ma::SceneObject> objects,
                      const ma::ImportedModel* environment) {
  std::set<Uuid> used;
  for (const auto& o : objects)
    if (o.model) {
      upload_mesh(device, queue, *o.model);
      used.insert(o.model->id);
    }
  if (environment != nullptr) {
    upload_mesh(device, queue, *environment);
    used.insert(environment->id);
  }
  std::erase_if(mesh_cache_, [&](const auto& entry) { return !used.contains(entry.first); });
  std::erase_if(refused_models_, [&](const Uuid& id) { return !used.contains(id); });
  objects_ = std::move(objects);
  ++serial_;
}

bool ObjectPass::any_visible() const {
  return std::any_of(objects_.begin(), objects_.end(), [](const ma::SceneObject& o) { return o.visible; });
}

// ---- The per-frame draw ------------------------------------------------------------------------

const gpu::BindGroup& ObjectPass::range_slot(gpu::Device& device, gpu::Queue& queue, std::size_t index,
                                             const ObjectUniforms& uniforms) {
  while (range_uniform_buffers_.size() <= index) {
    range_uniform_buffers_.push_back(uniform_buffer(
        device, fmt::format("object_range_uniforms_{}{}", range_uniform_buffers_.size(), label_suffix_),
        kObjectUniformSize));
    range_bind_groups_.push_back(uniform_bind_group(device, "object_range_bg" + label_suffix_,
                                                    bind_group_layout, range_uniform_buffers_.back()));
  }
  write_uniforms(queue, range_uniform_buffers_[index], uniforms);
  return range_bind_groups_[index];
}

ObjectUniforms ObjectPass::lit_uniforms(const LightParams& light) {
  return ObjectUniforms{
      {}, {}, {}, {}, {light[0], light[1], light[2], light[3]}, {light[4], light[5], light[6], light[7]}};
}

const gpu::RenderPipeline* ObjectPass::pipeline_for(bool plain, ma::AlphaMode mode) const {
  const bool blended = mode == ma::AlphaMode::Blend;
  if (plain) return blended ? &plain_pipeline : &opaque_plain_pipeline;
  return blended ? &pipeline : &opaque_pipeline;
}

bool ObjectPass::plan_model_draws(
    const PassFrame& frame, ObjectUniforms u, const std::array<float, 4>& untinted,
    const ma::ImportedModel* model, const gpu::Buffer& buffer, const gpu::BindGroup& group,
    const std::function<const gpu::BindGroup&(const ObjectUniforms&)>& extra_slot,
    std::vector<ObjectDraw>& out) const {
  const auto cached = model ? mesh_cache_.find(model->id) : mesh_cache_.end();
  const GpuMesh* mesh = cached != mesh_cache_.end() ? &cached->second : nullptr;
  // A mesh wholly outside this surface's view is not drawn there.
  if (mesh ? box_outside_clip(u.mvp, mesh->bounds_min, mesh->bounds_max)
           : box_outside_clip(u.mvp, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}))
    return false;
  if (mesh && !mesh->ranges.empty()) {
    const std::array<float, 4> color = u.color;
    for (std::size_t k = 0; k < mesh->ranges.size(); ++k) {
      const auto& range = mesh->ranges[k];
      u.material = object_material_vector(range.material);
      u.color = range_color(color, untinted, range.material.base_color_factor);
      // The first range uses the given slot, every further one a slot of its own.
      const gpu::BindGroup* slot = &group;
      if (k == 0)
        write_uniforms(frame.queue, buffer, u);
      else
        slot = &extra_slot(u);
      out.push_back({slot, &range.bind_group, mesh,
                     pipeline_for(material_is_plain(range.material), range.material.alpha_mode),
                     range.first_index, range.index_count});
    }
    return true;
  }
  // A model's fallback material; the cube stands in for a model without a usable mesh (its
  // fallback material's factors with the default textures) and for the primitive.
  static const ma::ModelMaterial kCubeMaterial;
  const ma::ModelMaterial& material = model ? model->material : kCubeMaterial;
  u.material = object_material_vector(material);
  write_uniforms(frame.queue, buffer, u);
  if (mesh)
    out.push_back({&group, &mesh->fallback_bind_group, mesh,
                   pipeline_for(material_is_plain(material), material.alpha_mode), 0, mesh->index_count});
  else  // the default textures, whatever the model's material holds
    out.push_back({&group, &default_material_bind_group, nullptr,
                   pipeline_for(material.alpha_mode != ma::AlphaMode::Mask, material.alpha_mode), 0,
                   cube_index_count});
  return true;
}

void ObjectPass::draw(const PassFrame& frame, const LightParams& light, const Vec3& camera,
                      gpu::CommandEncoder& encoder, const gpu::TextureView& target) {
  if (!any_visible() || bind_groups.empty() || !target) return;
  if (frame.surfaces.empty()) return;
  const auto back_buffer = prepare_depth(frame, target);
  if (!back_buffer) return;
  const ObjectUniforms base = lit_uniforms(light);
  const Mat4 camera_offset = translation({-camera[0], -camera[1], -camera[2]});

  // Every draw of the frame first, with its uniforms written into a slot of its own; then the
  // passes. Writing a uniform buffer between draws of a pass can make the driver finish the
  // pass so far, so no buffer is written once the passes have begun.
  std::vector<SurfaceObjectDraws> planned;
  std::size_t range_index = 0;
  const auto extra_slot = [&](const ObjectUniforms& u) -> const gpu::BindGroup& {
    return range_slot(frame.device, frame.queue, range_index++, u);
  };
  const std::size_t surfaces_with_slots =
      std::min(uniform_buffers.size(), bind_groups.size()) / kObjectSlotsPerSurface;
  for (const auto& d : projectable_surfaces(frame, surfaces_with_slots)) {
    const Mat4 vp = mat4_multiply(d.mvp, camera_offset);
    SurfaceObjectDraws& out = planned.emplace_back(SurfaceObjectDraws{d.surface, {}});
    // The drawn objects' boxes on the surface.
    std::optional<std::vector<std::array<float, 4>>> reach(std::in_place);
    std::size_t j = 0;
    for (const auto& object : objects_) {
      if (!object.visible) continue;
      if (j == kObjectSlotsPerSurface) break;
      const std::size_t slot = d.index * kObjectSlotsPerSurface + j++;
      ObjectUniforms u = base;
      u.model = object_model_matrix(object.transform);
      u.mvp = mat4_multiply(vp, u.model);
      u.color = object.color;
      const auto& untinted = object.model ? object.model->material.base_color_factor : object.color;
      if (!plan_model_draws(frame, u, untinted, object.model.get(), uniform_buffers[slot], bind_groups[slot],
                            extra_slot, out.draws) ||
          !reach)
        continue;
      const GpuMesh* mesh = out.draws.back().mesh;
      const auto box = mesh ? box_ndc_reach(u.mvp, mesh->bounds_min, mesh->bounds_max)
                            : box_ndc_reach(u.mvp, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f});
      if (box)
        reach->push_back(*box);
      else
        reach.reset();
    }
    out.reach = std::move(reach);
  }
  record_surface_passes(frame, "object_mesh_surface", planned, *back_buffer, encoder, target);
}

}  // namespace ostrel::renderer
