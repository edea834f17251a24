// The panorama pass: uploading a still equirectangular image and drawing it on the sphere, with
// the fade between images and the motion blur.
#include "renderer/passes/panorama.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "util/log.h"

namespace ostrel::renderer {

namespace {

// Blur radii at or below this are no blur at all.
constexpr float kNoRadius = 0.00005f;

// M x T(m): the fourth column becomes M's columns weighted by m plus M's fourth column.
Mat4 translated(const Mat4& m, const Vec3& t) {
  Mat4 out = m;
  for (int row = 0; row < 4; ++row)
    out[12 + row] = m[row] * t[0] + m[4 + row] * t[1] + m[8 + row] * t[2] + m[12 + row];
  return out;
}

std::string corners_text(const profile::Corners& c) {
  std::string out = "[";
  for (std::size_t i = 0; i < c.size(); ++i)
    out += fmt::format("{}({}, {}, {})", i == 0 ? "" : ", ", c[i][0], c[i][1], c[i][2]);
  return out + "]";
}

std::atomic<bool> g_first_draw_logged{false};

}  // namespace

expected<PanoramaPass, std::string> PanoramaPass::create(gpu::Device& device, gpu::TextureFormat format,
                                                         std::string_view label_suffix) {
  auto text = shader_text("sphere.glsl");
  if (!text) return unexpected(std::move(text.error()));
  PanoramaPass p;
  p.label_suffix_ = label_suffix;
  const auto label = [&](std::string_view base) { return std::string(base) + p.label_suffix_; };
  p.bind_group_layout = device.create_bind_group_layout({label("sphere_bgl"), content_layout_entries()});
  const auto layout = device.create_pipeline_layout({label("sphere_pll"), {p.bind_group_layout}});
  const auto shader = device.create_shader_module({label("sphere"), *text});
  p.pipeline = sphere_layout_pipeline(device, label("sphere_equirect"), layout, shader, gpu::CullMode::Front,
                                      gpu::BlendState::alpha_blending(), format);
  // A settled picture is drawn at alpha 1 over the cleared target, so it needs no blending.
  const auto still_shader =
      device.create_shader_module({label("sphere_still"), "#define STILL_PICTURE 1\n" + *text});
  p.still_pipeline = sphere_layout_pipeline(device, label("sphere_equirect_still"), layout, still_shader,
                                            gpu::CullMode::Front, gpu::BlendState::replace(), format);
  const auto zoom_one_shader = device.create_shader_module(
      {label("sphere_still_zoom_one"), "#define STILL_PICTURE 1\n#define ZOOM_ONE 1\n" + *text});
  p.still_zoom_one_pipeline =
      sphere_layout_pipeline(device, label("sphere_equirect_still_zoom_one"), layout, zoom_one_shader,
                             gpu::CullMode::Front, gpu::BlendState::replace(), format);
  p.mesh = SphereMesh::create(device, "sphere", p.label_suffix_);
  return p;
}

void PanoramaPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile) {
  const std::size_t n = count_enabled(profile);
  if (n == uniform_buffers.size()) return;
  uniform_buffers.clear();
  overlay_uniform_buffers.clear();
  for (std::size_t i = 0; i < n; ++i) {
    uniform_buffers.push_back(uniform_buffer(device, fmt::format("sphere_uniforms_{}{}", i, label_suffix_),
                                             sizeof(SphereUniforms)));
    overlay_uniform_buffers.push_back(uniform_buffer(
        device, fmt::format("sphere_overlay_uniforms_{}{}", i, label_suffix_), sizeof(SphereUniforms)));
  }
  rebuild_bind_groups(device);
}

// Both bind-group lists over the current (and, while fading, previous) image.
void PanoramaPass::rebuild_bind_groups(gpu::Device& device) {
  ++serial_;
  bind_groups.clear();
  overlay_bind_groups.clear();
  if (!textures || !sampler) return;
  const auto& current = textures->current_view;
  const auto& previous = textures->previous_view ? *textures->previous_view : current;
  auto group = [&](std::string_view base, const gpu::Buffer& buffer) {
    return device.create_bind_group(
        {std::string(base) + label_suffix_,
         bind_group_layout,
         {{0, gpu::BufferBinding{buffer, 0, std::nullopt}}, {1, current}, {2, previous}, {3, *sampler}}});
  };
  for (const auto& b : uniform_buffers) bind_groups.push_back(group("sphere_content_bg", b));
  for (const auto& b : overlay_uniform_buffers) overlay_bind_groups.push_back(group("sphere_overlay_bg", b));
}

expected<ImageTransition, std::string> PanoramaPass::load_image(gpu::Device& device, gpu::Queue& queue,
                                                                std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0)
    return unexpected(fmt::format("panorama {}x{} has an empty side", width, height));
  const std::uint32_t max_side = device.limits().max_texture_dimension_2d;
  if (width > max_side || height > max_side)
    return unexpected(fmt::format("panorama {}x{} exceeds the texture limit {}", width, height, max_side));
  const std::uint64_t need = std::uint64_t{width} * height * 4;
  if (rgba.size() < need)
    return unexpected(fmt::format("panorama {}x{} needs {} bytes, got {}", width, height, need, rgba.size()));

  const auto light = estimate_panorama_lighting(width, height, rgba);
  release_outgoing();

  gpu::Texture texture = device.create_texture(texture_descriptor(width, height));
  if (auto written = queue.write_texture(texture, std::as_bytes(rgba.first(need)), 0, 0, {width, height});
      !written) {
    rebuild_bind_groups(device);  // the current picture stays shown
    return unexpected(std::move(written.error()));
  }
  return swap_in(device, std::move(texture), light ? *light : light_params);
}

gpu::TextureDescriptor PanoramaPass::texture_descriptor(std::uint32_t width, std::uint32_t height) const {
  gpu::TextureDescriptor desc;
  desc.label = "equirect_content" + label_suffix_;
  desc.size = {width, height};
  desc.format = gpu::TextureFormat::Rgba8UnormSrgb;
  desc.usage = gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst;
  return desc;
}

expected<ImageTransition, std::string> PanoramaPass::show_texture(gpu::Device& device, gpu::Texture texture,
                                                                  const LightParams& light) {
  if (!texture || (texture.usage() & gpu::TextureUsage::kTextureBinding) == 0)
    return unexpected(std::string("panorama texture is empty or cannot be sampled"));
  const auto size = texture.size();
  const std::uint32_t max_side = device.limits().max_texture_dimension_2d;
  if (size.width > max_side || size.height > max_side)
    return unexpected(
        fmt::format("panorama {}x{} exceeds the texture limit {}", size.width, size.height, max_side));
  release_outgoing();
  return swap_in(device, std::move(texture), light);
}

// The outgoing picture of a fade still running is let go before a new one is made (the current
// one becomes the outgoing one in swap_in), so no more than two pictures are ever held. The bind
// groups hold the textures too, so they go with it.
void PanoramaPass::release_outgoing() {
  if (textures && textures->previous) {
    bind_groups.clear();
    overlay_bind_groups.clear();
    textures->previous.reset();
    textures->previous_view.reset();
  }
}

expected<ImageTransition, std::string> PanoramaPass::swap_in(gpu::Device& device, gpu::Texture texture,
                                                             const LightParams& light) {
  light_params = light;
  gpu::TextureView view(texture);
  if (!sampler)
    sampler =
        device.create_sampler(linear_sampler("equirect_sampler", gpu::AddressMode::Repeat,
                                             gpu::AddressMode::ClampToEdge, gpu::AddressMode::ClampToEdge));

  const bool had_current = textures.has_value();
  if (had_current) {
    textures->previous = std::move(textures->current);
    textures->previous_view = std::move(textures->current_view);
    textures->current = std::move(texture);
    textures->current_view = std::move(view);
  } else {
    textures = EquirectTextures{std::move(texture), std::move(view), std::nullopt, std::nullopt};
  }
  rebuild_bind_groups(device);
  return transition.begin_image(had_current, transition.now());
}

void PanoramaPass::unbind() {
  ++serial_;
  bind_groups.clear();
  overlay_bind_groups.clear();
}

bool PanoramaPass::animating() const {
  return has_image() &&
         (transition.transition_start.has_value() || std::abs(transition.motion_blur) > kNoRadius);
}

void PanoramaPass::draw(const PassFrame& frame, gpu::CommandEncoder& encoder,
                        const gpu::TextureView& target) {
  const auto now = transition.now();
  if (transition.advance(now) && textures) {
    textures->previous.reset();
    textures->previous_view.reset();
    rebuild_bind_groups(frame.device);
  }
  if (bind_groups.empty()) {
    log::warn(kLogTarget,
              "render_equirect: no content bind groups — skipping (call load_equirect_image first)");
    return;
  }
  if (frame.surfaces.empty()) {
    log::warn(kLogTarget, "render_equirect: no enabled surfaces in profile");
    return;
  }

  const ViewState& view = frame.view;
  const float heading = view_heading(view);
  const float motion = transition.update_motion_blur(heading, now);
  const EquirectFrameValues fv = transition.frame_values(!overlay_bind_groups.empty());
  Vec3 shift{0.0f, 0.0f, 0.0f};
  if (fv.overlay_shift > 0.0f) {
    const EquirectDir f = view_forward(heading, view.pitch_deg);
    shift = {-fv.overlay_shift * f.x, -fv.overlay_shift * f.y, -fv.overlay_shift * f.z};
  }

  std::vector<std::pair<std::size_t, const profile::Surface*>> drawable;
  for (std::size_t j = 0; j < frame.surfaces.size(); ++j) {
    if (j >= uniform_buffers.size() || j >= bind_groups.size()) {
      log::warn(kLogTarget,
                "render_equirect: surface {} index out of bounds (uniform_bufs={}, bind_groups={})", j,
                uniform_buffers.size(), bind_groups.size());
      continue;
    }
    const auto& surface = *frame.surfaces[j];
    const auto mvp = surface_view_projection(view, surface);
    if (!mvp) {
      log::warn(kLogTarget, "render_equirect: Skip {}: bad projection (corners={})",
                profile::surface_role_display_text(surface.role),
                corners_text(adjusted_surface_corners(surface, view.eye_level_offset_m)));
      continue;
    }
    write_uniforms(frame.queue, uniform_buffers[j],
                   SphereUniforms{*mvp, 1.0f, fv.main_blur, frame.content_zoom, 1.0f, motion, {}});
    if (fv.overlay_active && j < overlay_uniform_buffers.size())
      write_uniforms(frame.queue, overlay_uniform_buffers[j],
                     SphereUniforms{translated(*mvp, shift),
                                    0.0f,
                                    fv.overlay_blur,
                                    frame.content_zoom,
                                    fv.overlay_alpha,
                                    motion,
                                    {}});
    drawable.emplace_back(j, &surface);
  }
  if (drawable.empty()) {
    log::warn(kLogTarget, "render_equirect: all surfaces failed MVP — black frame");
    return;
  }
  if (!g_first_draw_logged.exchange(true)) {
    log::info(kLogTarget, "render_equirect: first draw — {} surface(s), yaw={:.1f}°", drawable.size(),
              heading);
    for (const auto& [j, surface] : drawable) {
      const auto& raw = surface->viewport_rect;
      const auto vp = surface_viewport_px(frame.profile, *surface, frame.target_size);
      log::info(kLogTarget, "  {}: raw_vp=({},{},{},{}) → scaled=({},{},{},{})",
                profile::surface_role_display_text(surface->role), raw.x, raw.y, raw.w, raw.h, vp[0], vp[1],
                vp[2], vp[3]);
    }
  }

  auto pass = begin_cleared_pass(encoder, target, "sphere_all");
  // A settled picture takes the one-sample pipeline; fades and blurs need the full one.
  const bool still = fv.main_blur <= kNoRadius && std::abs(motion) <= kNoRadius;
  const bool zoom_one = std::abs(std::max(frame.content_zoom, 0.0001f) - 1.0f) < 0.0001f;
  pass.set_pipeline(!still ? pipeline : zoom_one ? still_zoom_one_pipeline : still_pipeline);
  pass.set_vertex_buffer(0, mesh.vertex_buffer);
  pass.set_index_buffer(mesh.index_buffer, gpu::IndexFormat::Uint32);
  auto draw_list = [&](const std::vector<gpu::BindGroup>& groups) {
    for (const auto& [j, surface] : drawable) {
      if (j >= groups.size()) continue;
      set_surface_viewport(pass, frame, *surface);
      pass.set_bind_group(0, groups[j]);
      pass.draw_indexed(mesh.index_count, 1, 0, 0, 0);
    }
  };
  draw_list(bind_groups);
  if (fv.overlay_active && fv.overlay_alpha > kMinOverlayAlpha) {
    if (still) pass.set_pipeline(pipeline);
    draw_list(overlay_bind_groups);
  }
  pass.end();
}

}  // namespace ostrel::renderer
