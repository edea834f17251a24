// Renderer construction (window and offscreen), the UV sphere, the surface configuration
// choices, and the profile update.
#include "renderer/renderer.h"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include "gpu/context.h"
#include "util/embedded.h"
#include "util/log.h"

namespace ostrel::renderer {

namespace {

constexpr std::string_view kNoAdapter = "No GPU adapter found";
constexpr std::string_view kNoOffscreenAdapter = "No GPU adapter found for offscreen rendering";

std::size_t count_enabled(const profile::RoomProfile& p) {
  std::size_t n = 0;
  for (const auto& s : p.surfaces) n += s.enabled ? 1 : 0;
  return n;
}

// A shader's text from the program's embedded files, with every line `#include "name"`
// replaced by that file's text (shared functions live once; GLSL itself has no includes).
expected<std::string, std::string> shader_text(std::string_view file, int depth = 0) {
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
    auto included = shader_text(line.substr(kInclude.size(), close - kInclude.size()), depth + 1);
    if (!included) return included;
    out += *included;
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return out;
}

gpu::Buffer uniform_buffer(gpu::Device& device, std::string label, std::uint64_t size) {
  return device.create_buffer(
      {std::move(label), size, gpu::BufferUsage::kUniform | gpu::BufferUsage::kCopyDst});
}

gpu::BindGroup uniform_bind_group(gpu::Device& device, std::string label, const gpu::BindGroupLayout& layout,
                                  const gpu::Buffer& buffer) {
  return device.create_bind_group(
      {std::move(label), layout, {{0, gpu::BufferBinding{buffer, 0, std::nullopt}}}});
}

// One vertex buffer of stride 20: location 0 = float32x3 at 0, location 1 = float32x2 at 12.
std::vector<gpu::VertexBufferLayout> sphere_vertex_layout() {
  return {{20,
           gpu::VertexStepMode::Vertex,
           {{gpu::VertexFormat::Float32x3, 0, 0}, {gpu::VertexFormat::Float32x2, 12, 1}}}};
}

// A pipeline drawing vertices of the sphere layout into one colour target of `format`.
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

// The four entries of the sphere and video layouts: uniforms, two float textures, a sampler.
std::vector<gpu::BindGroupLayoutEntry> content_layout_entries() {
  using gpu::BindingType;
  const auto vf = gpu::ShaderStage::kVertex | gpu::ShaderStage::kFragment;
  return {{0, vf, BindingType::UniformBuffer, false, std::nullopt, true},
          {1, gpu::ShaderStage::kFragment, BindingType::Texture, false, std::nullopt, true},
          {2, gpu::ShaderStage::kFragment, BindingType::Texture, false, std::nullopt, true},
          {3, gpu::ShaderStage::kFragment, BindingType::Sampler, false, std::nullopt, true}};
}

void log_adapter(const gpu::AdapterInfo& adapter) {
  log::info(kLogTarget, "GPU adapter: {}", adapter.name);
  if (adapter.software)
    log::warn(kLogTarget, "GPU adapter {} renders in software; expect low frame rates", adapter.name);
}

}  // namespace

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

// ---- UV sphere ---------------------------------------------------------------------------------------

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

// ---- Surface configuration choices ---------------------------------------------------------------

std::optional<gpu::TextureFormat> select_surface_format(std::span<const gpu::TextureFormat> formats) {
  if (formats.empty()) return std::nullopt;
  for (auto f : formats)
    if (gpu::is_srgb(f)) return f;
  return formats.front();
}

gpu::PresentMode select_present_mode(std::span<const gpu::PresentMode> modes) {
  for (auto m : modes)
    if (m == gpu::PresentMode::Mailbox) return m;
  return gpu::PresentMode::Fifo;
}

std::optional<gpu::CompositeAlphaMode> select_alpha_mode(std::span<const gpu::CompositeAlphaMode> modes) {
  using gpu::CompositeAlphaMode;
  for (auto wanted : {CompositeAlphaMode::PreMultiplied, CompositeAlphaMode::PostMultiplied,
                      CompositeAlphaMode::Auto, CompositeAlphaMode::Opaque})
    for (auto m : modes)
      if (m == wanted) return m;
  if (modes.empty()) return std::nullopt;
  return modes.front();
}

// ---- Construction --------------------------------------------------------------------------------

Renderer::~Renderer() {
  // Objects are released through the device's context, which must be current on this thread.
  if (device) device.make_current();
}

expected<Renderer, std::string> Renderer::create(SDL_Window* window, profile::RoomProfile profile) {
  Renderer r;
  // The window's OpenGL context is this layer's instance and surface.
  auto surface = gpu::Surface::create_for_window(window);
  if (!surface) return unexpected(std::move(surface.error()));
  auto device = gpu::Device::create(surface->context(), "ostrel");
  if (!device) {
    log::warn(kLogTarget, "OpenGL device refused: {}", device.error());
    return unexpected(std::string(kNoAdapter));
  }
  r.device = std::move(*device);
  r.queue = r.device.queue();
  log_adapter(r.device.adapter_info());

  const auto caps = surface->capabilities();
  const auto format = select_surface_format(caps.formats);
  if (!format) return unexpected(std::string("The surface offers no texture format"));
  const auto alpha = select_alpha_mode(caps.alpha_modes);
  if (!alpha) return unexpected(std::string("The surface offers no alpha mode"));
  int w = 0;
  int h = 0;
  SDL_GL_GetDrawableSize(window, &w, &h);
  gpu::SurfaceConfiguration config;
  config.usage = gpu::TextureUsage::kRenderAttachment;
  config.format = *format;
  config.width = static_cast<std::uint32_t>(std::max(w, 1));
  config.height = static_cast<std::uint32_t>(std::max(h, 1));
  config.present_mode = select_present_mode(caps.present_modes);
  config.desired_maximum_frame_latency = 1;
  config.alpha_mode = *alpha;
  r.device.push_error_scope();
  surface->configure(r.device, config);
  if (auto error = r.device.pop_error_scope()) return unexpected(std::move(*error));
  r.surface = std::move(*surface);
  r.surface_config = config;
  r.color_format = config.format;
  r.content_mode = RenderContentMode::None;
  r.profile = std::move(profile);
  return build(std::move(r), "renderer_new_window");
}

expected<Renderer, std::string> Renderer::create_offscreen(profile::RoomProfile profile, std::uint32_t width,
                                                           std::uint32_t height) {
  Renderer r;
  r.label_suffix_ = "_offscreen";
  auto context = gpu::create_offscreen_context();
  if (!context) {
    log::warn(kLogTarget, "Offscreen OpenGL context unavailable: {}", context.error());
    return unexpected(std::string(kNoOffscreenAdapter));
  }
  auto device = gpu::Device::create(std::move(*context), "ostrel" + r.label_suffix_);
  if (!device) {
    log::warn(kLogTarget, "OpenGL device refused: {}", device.error());
    return unexpected(std::string(kNoOffscreenAdapter));
  }
  r.device = std::move(*device);
  r.queue = r.device.queue();
  log_adapter(r.device.adapter_info());
  r.color_format = gpu::TextureFormat::Rgba8UnormSrgb;
  r.device.push_error_scope();
  gpu::TextureDescriptor target;
  target.label = r.label("offscreen_target");
  target.size = {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)};
  target.format = r.color_format;
  target.usage =
      gpu::TextureUsage::kRenderAttachment | gpu::TextureUsage::kCopySrc | gpu::TextureUsage::kTextureBinding;
  r.offscreen_target = r.device.create_texture(target);
  if (auto error = r.device.pop_error_scope()) return unexpected(std::move(*error));
  r.content_mode = RenderContentMode::TestPattern;
  r.profile = std::move(profile);
  return build(std::move(r), "renderer_new_offscreen");
}

// The construction steps both targets share, from the shader modules onwards.
expected<Renderer, std::string> Renderer::build(Renderer r, std::string_view context_text) {
  auto& device = r.device;
  device.push_error_scope();
  auto fail = [&](std::string text) -> expected<Renderer, std::string> {
    device.pop_error_scope();
    return unexpected(std::move(text));
  };

  auto tp_text = shader_text("test_pattern.glsl");
  if (!tp_text) return fail(tp_text.error());
  r.tp_shader = device.create_shader_module({r.label("test_pattern"), *tp_text});

  const std::size_t n = count_enabled(r.profile);
  profile::record_projection_mapping(r.profile, context_text, 0.0f, std::nullopt);

  // Test pattern.
  const auto vf = gpu::ShaderStage::kVertex | gpu::ShaderStage::kFragment;
  r.tp_bind_group_layout = device.create_bind_group_layout(
      {r.label("tp_bgl"), {{0, vf, gpu::BindingType::UniformBuffer, false, std::nullopt, true}}});
  for (std::size_t i = 0; i < n; ++i) {
    r.tp_uniform_buffers.push_back(
        uniform_buffer(device, r.label(fmt::format("tp_uniforms_{}", i)), kTestPatternUniformSize));
    r.tp_bind_groups.push_back(
        uniform_bind_group(device, r.label("tp_bg"), r.tp_bind_group_layout, r.tp_uniform_buffers.back()));
  }
  const auto tp_layout = device.create_pipeline_layout({r.label("tp_pll"), {r.tp_bind_group_layout}});
  r.tp_pipeline = sphere_layout_pipeline(device, r.label("test_pattern"), tp_layout, r.tp_shader,
                                         gpu::CullMode::None, gpu::BlendState::replace(), r.color_format);
  r.tp_vertex_buffers = create_surface_quad_buffers(device, r.profile.surfaces, r.label_suffix_);

  // Sphere (panoramas).
  auto sphere_text = shader_text("sphere.glsl");
  if (!sphere_text) return fail(sphere_text.error());
  r.sphere_shader = device.create_shader_module({r.label("sphere"), *sphere_text});
  r.sphere_bind_group_layout =
      device.create_bind_group_layout({r.label("sphere_bgl"), content_layout_entries()});
  for (std::size_t i = 0; i < n; ++i) {
    r.sphere_uniform_buffers.push_back(
        uniform_buffer(device, r.label(fmt::format("sphere_uniforms_{}", i)), kSphereUniformSize));
    r.sphere_overlay_uniform_buffers.push_back(
        uniform_buffer(device, r.label(fmt::format("sphere_overlay_uniforms_{}", i)), kSphereUniformSize));
    r.video_uniform_buffers.push_back(
        uniform_buffer(device, r.label(fmt::format("sphere_video_uniforms_{}", i)), kVideoUniformSize));
  }
  const auto sphere_layout =
      device.create_pipeline_layout({r.label("sphere_pll"), {r.sphere_bind_group_layout}});
  r.sphere_pipeline =
      sphere_layout_pipeline(device, r.label("sphere_equirect"), sphere_layout, r.sphere_shader,
                             gpu::CullMode::Front, gpu::BlendState::alpha_blending(), r.color_format);
  r.sphere_still_shader =
      device.create_shader_module({r.label("sphere_still"), "#define STILL_PICTURE 1\n" + *sphere_text});
  r.sphere_still_pipeline =
      sphere_layout_pipeline(device, r.label("sphere_equirect_still"), sphere_layout, r.sphere_still_shader,
                             gpu::CullMode::Front, gpu::BlendState::alpha_blending(), r.color_format);
  const UvSphere sphere = build_uv_sphere();
  r.sphere_vertex_buffer = device.create_buffer_init(
      {r.label("sphere_verts"), sphere.vertices.size() * sizeof(SphereVertex), gpu::BufferUsage::kVertex},
      std::as_bytes(std::span(sphere.vertices)));
  r.sphere_index_buffer = device.create_buffer_init(
      {r.label("sphere_idx"), sphere.indices.size() * sizeof(std::uint32_t), gpu::BufferUsage::kIndex},
      std::as_bytes(std::span(sphere.indices)));
  r.sphere_index_count = static_cast<std::uint32_t>(sphere.indices.size());

  // Video.
  auto video_text = shader_text("sphere_video.glsl");
  if (!video_text) return fail(video_text.error());
  r.video_shader = device.create_shader_module({r.label("sphere_video"), *video_text});
  r.video_bind_group_layout =
      device.create_bind_group_layout({r.label("sphere_video_bgl"), content_layout_entries()});
  const auto video_layout =
      device.create_pipeline_layout({r.label("sphere_video_pll"), {r.video_bind_group_layout}});
  r.video_pipeline = sphere_layout_pipeline(device, r.label("sphere_video"), video_layout, r.video_shader,
                                            gpu::CullMode::Front, gpu::BlendState::replace(), r.color_format);

  // The splat and object pipeline sets (with their per-surface lists, the built-in cube and
  // the default material bind group) are made by their passes' builders, which fill the
  // fields of the same names; until then those lists stay empty.

  // Object support.
  r.object_material_sampler =
      device.create_sampler(linear_sampler(r.label("object_material_sampler"), gpu::AddressMode::Repeat,
                                           gpu::AddressMode::Repeat, gpu::AddressMode::ClampToEdge));
  const gpu::Extent2d size = r.target_size();
  r.object_depth_texture =
      device.create_texture({r.label("object_depth"), size, 1, 1, gpu::TextureFormat::Depth24Plus,
                             gpu::TextureUsage::kRenderAttachment});
  r.object_depth_view = gpu::TextureView(r.object_depth_texture);
  r.depth_size = size;

  if (auto error = device.pop_error_scope()) return unexpected(std::move(*error));
  r.light_params = kDefaultLightParams;
  r.eye_level_offset_m = 0.0f;
  r.content_zoom = 1.0f;
  r.video_params = {};
  return r;
}

gpu::Extent2d Renderer::target_size() const {
  if (surface_config) return {surface_config->width, surface_config->height};
  if (offscreen_target) return offscreen_target->size();
  return {1, 1};
}

ViewState Renderer::view_state() const {
  return {profile.forward_direction, yaw_degrees,        content_yaw_offset_degrees, pitch_degrees,
          eye_level_offset_m,        profile.near_plane, profile.far_plane};
}

std::vector<const profile::Surface*> Renderer::enabled_surfaces() const {
  std::vector<const profile::Surface*> out;
  for (const auto& s : profile.surfaces)
    if (s.enabled) out.push_back(&s);
  return out;
}

// ---- Profile update ------------------------------------------------------------------------------

void Renderer::update_profile(profile::RoomProfile new_profile) {
  device.make_current();
  const std::size_t n = count_enabled(new_profile);
  log::info(
      kLogTarget,
      "renderer_update_profile received profile id={} name={} enabled_surfaces={} eye_level_offset_m={}",
      new_profile.id.to_string(), new_profile.name, n, eye_level_offset_m);
  profile::record_projection_mapping(new_profile, "renderer_update_profile", eye_level_offset_m,
                                     std::nullopt);

  tp_vertex_buffers = create_surface_quad_buffers(device, new_profile.surfaces, label_suffix_);

  if (n != tp_uniform_buffers.size()) {
    tp_uniform_buffers.clear();
    tp_bind_groups.clear();
    for (std::size_t i = 0; i < n; ++i) {
      tp_uniform_buffers.push_back(
          uniform_buffer(device, label(fmt::format("tp_uniforms_{}", i)), kTestPatternUniformSize));
      tp_bind_groups.push_back(
          uniform_bind_group(device, label("tp_bg"), tp_bind_group_layout, tp_uniform_buffers.back()));
    }
    auto make_buffers = [&](std::vector<gpu::Buffer>& list, std::string_view base, std::uint64_t size,
                            std::size_t count) {
      list.clear();
      for (std::size_t i = 0; i < count; ++i)
        list.push_back(uniform_buffer(device, label(fmt::format("{}_{}", base, i)), size));
    };
    make_buffers(sphere_uniform_buffers, "sphere_uniforms", kSphereUniformSize, n);
    make_buffers(sphere_overlay_uniform_buffers, "sphere_overlay_uniforms", kSphereUniformSize, n);
    make_buffers(video_uniform_buffers, "sphere_video_uniforms", kVideoUniformSize, n);
    // The splat and object lists exist once their pipelines have been made.
    splat_uniform_buffers.clear();
    splat_bind_groups.clear();
    if (splat_bind_group_layout) {
      make_buffers(splat_uniform_buffers, "gaussiansplat_uniforms", kSplatUniformSize, n);
      for (const auto& b : splat_uniform_buffers)
        splat_bind_groups.push_back(
            uniform_bind_group(device, label("gaussiansplat_bg"), splat_bind_group_layout, b));
    }
    object_uniform_buffers.clear();
    object_bind_groups.clear();
    if (object_bind_group_layout) {
      make_buffers(object_uniform_buffers, "object_mesh_uniforms", kObjectUniformSize,
                   n * kObjectSlotsPerSurface);
      for (const auto& b : object_uniform_buffers)
        object_bind_groups.push_back(
            uniform_bind_group(device, label("object_mesh_bg"), object_bind_group_layout, b));
    }
    cached_content_bind_group.reset();

    sphere_bind_groups.clear();
    sphere_overlay_bind_groups.clear();
    if (equirect_textures && equirect_sampler) {
      const auto& current = equirect_textures->current_view;
      const auto& previous = equirect_textures->previous_view ? *equirect_textures->previous_view : current;
      auto content_group = [&](std::string_view base, const gpu::Buffer& buffer,
                               const gpu::BindGroupLayout& layout) {
        return device.create_bind_group({label(base),
                                         layout,
                                         {{0, gpu::BufferBinding{buffer, 0, std::nullopt}},
                                          {1, current},
                                          {2, previous},
                                          {3, *equirect_sampler}}});
      };
      for (std::size_t i = 0; i < n; ++i) {
        sphere_bind_groups.push_back(
            content_group("sphere_content_bg", sphere_uniform_buffers[i], sphere_bind_group_layout));
        sphere_overlay_bind_groups.push_back(
            content_group("sphere_overlay_bg", sphere_overlay_uniform_buffers[i], sphere_bind_group_layout));
      }
    }

    video_bind_groups.clear();
    if (video_textures && video_textures->y && video_textures->uv) {
      const gpu::TextureView y_view(video_textures->y);
      const gpu::TextureView uv_view(video_textures->uv);
      const auto sampler =
          device.create_sampler(linear_sampler(label("video_sampler"), gpu::AddressMode::Repeat,
                                               gpu::AddressMode::ClampToEdge, gpu::AddressMode::ClampToEdge));
      for (std::size_t i = 0; i < n; ++i) {
        video_bind_groups.push_back(
            device.create_bind_group({label("sphere_video_bg"),
                                      video_bind_group_layout,
                                      {{0, gpu::BufferBinding{video_uniform_buffers[i], 0, std::nullopt}},
                                       {1, y_view},
                                       {2, uv_view},
                                       {3, sampler}}}));
        queue.write_buffer_values(video_uniform_buffers[i], 64,
                                  std::span<const float>(&video_params.uv_u_offset, 1));
        queue.write_buffer_values(video_uniform_buffers[i], 68,
                                  std::span<const std::uint32_t>(&video_params.projection_type, 1));
        queue.write_buffer_values(video_uniform_buffers[i], 72,
                                  std::span<const std::uint32_t>(&video_params.stereo_mode, 1));
        queue.write_buffer_values(video_uniform_buffers[i], 76, std::span<const float>(&content_zoom, 1));
      }
    }
  }
  profile = std::move(new_profile);
}

}  // namespace ostrel::renderer
