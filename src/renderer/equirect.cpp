// The panorama display: uploading a still equirectangular image, the per-frame sphere pass with
// its fade between images and its motion blur, and the two small content operations the loop
// uses around content changes.
#include <atomic>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::renderer {

namespace {

// Both sphere bind-group lists over the current (and, while fading, previous) panorama.
void rebuild_sphere_bind_groups(Renderer& r) {
  r.sphere_bind_groups.clear();
  r.sphere_overlay_bind_groups.clear();
  r.cached_content_bind_group.reset();
  if (!r.equirect_textures || !r.equirect_sampler) return;
  const auto& current = r.equirect_textures->current_view;
  const auto& previous = r.equirect_textures->previous_view ? *r.equirect_textures->previous_view : current;
  auto group = [&](std::string_view base, const gpu::Buffer& buffer) {
    return r.device.create_bind_group({std::string(base) + r.label_suffix(),
                                       r.sphere_bind_group_layout,
                                       {{0, gpu::BufferBinding{buffer, 0, std::nullopt}},
                                        {1, current},
                                        {2, previous},
                                        {3, *r.equirect_sampler}}});
  };
  for (const auto& b : r.sphere_uniform_buffers)
    r.sphere_bind_groups.push_back(group("sphere_content_bg", b));
  for (const auto& b : r.sphere_overlay_uniform_buffers)
    r.sphere_overlay_bind_groups.push_back(group("sphere_overlay_bg", b));
}

std::array<std::byte, kSphereUniformSize> sphere_uniforms(const Mat4& mvp, float mix, float blur, float zoom,
                                                          float alpha, float motion) {
  std::array<std::byte, kSphereUniformSize> block{};
  std::memcpy(block.data(), mvp.data(), 64);
  const std::array<float, 8> tail{mix, blur, zoom, alpha, motion, 0.0f, 0.0f, 0.0f};
  std::memcpy(block.data() + 64, tail.data(), 32);
  return block;
}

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

expected<ImageTransition, std::string> load_equirect_image(Renderer& r, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0)
    return unexpected(fmt::format("panorama {}x{} has an empty side", width, height));
  const std::uint32_t max_side = r.device.limits().max_texture_dimension_2d;
  if (width > max_side || height > max_side)
    return unexpected(fmt::format("panorama {}x{} exceeds the texture limit {}", width, height, max_side));
  const std::uint64_t need = std::uint64_t{width} * height * 4;
  if (rgba.size() < need)
    return unexpected(fmt::format("panorama {}x{} needs {} bytes, got {}", width, height, need, rgba.size()));
  r.device.make_current();

  if (auto light = estimate_panorama_lighting(width, height, rgba)) r.light_params = *light;

  gpu::TextureDescriptor desc;
  desc.label = "equirect_content" + r.label_suffix();
  desc.size = {width, height};
  desc.format = gpu::TextureFormat::Rgba8UnormSrgb;
  desc.usage = gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst;
  gpu::Texture texture = r.device.create_texture(desc);
  if (auto written = r.queue.write_texture(texture, std::as_bytes(rgba.first(need)), 0, 0, {width, height});
      !written)
    return unexpected(std::move(written.error()));
  gpu::TextureView view(texture);

  if (!r.equirect_sampler)
    r.equirect_sampler =
        r.device.create_sampler(linear_sampler("equirect_sampler", gpu::AddressMode::Repeat,
                                               gpu::AddressMode::ClampToEdge, gpu::AddressMode::ClampToEdge));

  const bool had_current = r.equirect_textures.has_value();
  if (had_current) {
    auto& t = *r.equirect_textures;
    t.previous = std::move(t.current);
    t.previous_view = std::move(t.current_view);
    t.current = std::move(texture);
    t.current_view = std::move(view);
  } else {
    r.equirect_textures = EquirectTextures{std::move(texture), std::move(view), std::nullopt, std::nullopt};
  }
  rebuild_sphere_bind_groups(r);
  const ImageTransition transition =
      r.equirect_transition.begin_image(had_current, r.equirect_transition.now());
  r.content_mode = RenderContentMode::Equirect;
  log::info(kLogTarget, "Loaded equirect image {}x{} — {} bind group(s) created (transition: {})", width,
            height, r.sphere_bind_groups.size(), transition_log_word(transition));
  return transition;
}

void render_equirect(Renderer& r, const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
  r.device.make_current();
  auto& st = r.equirect_transition;
  const auto now = st.now();
  if (st.advance(now) && r.equirect_textures) {
    r.equirect_textures->previous.reset();
    r.equirect_textures->previous_view.reset();
    rebuild_sphere_bind_groups(r);
  }
  if (r.sphere_bind_groups.empty()) {
    log::warn(kLogTarget,
              "render_equirect: no content bind groups — skipping (call load_equirect_image first)");
    return;
  }
  const auto surfaces = r.enabled_surfaces();
  if (surfaces.empty()) {
    log::warn(kLogTarget, "render_equirect: no enabled surfaces in profile");
    return;
  }

  const ViewState view = r.view_state();
  const float heading = view_heading(view);
  const float motion = st.update_motion_blur(heading, now);
  const EquirectFrameValues fv = st.frame_values(!r.sphere_overlay_bind_groups.empty());
  Vec3 shift{0.0f, 0.0f, 0.0f};
  if (fv.overlay_shift > 0.0f) {
    const EquirectDir f = view_forward(heading, view.pitch_deg);
    shift = {-fv.overlay_shift * f.x, -fv.overlay_shift * f.y, -fv.overlay_shift * f.z};
  }

  std::vector<std::pair<std::size_t, const profile::Surface*>> drawable;
  for (std::size_t j = 0; j < surfaces.size(); ++j) {
    if (j >= r.sphere_uniform_buffers.size() || j >= r.sphere_bind_groups.size()) {
      log::warn(kLogTarget,
                "render_equirect: surface {} index out of bounds (uniform_bufs={}, bind_groups={})", j,
                r.sphere_uniform_buffers.size(), r.sphere_bind_groups.size());
      continue;
    }
    const auto& surface = *surfaces[j];
    const auto mvp = surface_view_projection(view, surface);
    if (!mvp) {
      log::warn(kLogTarget, "render_equirect: Skip {}: bad projection (corners={})",
                profile::surface_role_display_text(surface.role),
                corners_text(adjusted_surface_corners(surface, view.eye_level_offset_m)));
      continue;
    }
    r.queue.write_buffer(r.sphere_uniform_buffers[j], 0,
                         sphere_uniforms(*mvp, 1.0f, fv.main_blur, r.content_zoom, 1.0f, motion));
    if (fv.overlay_active && j < r.sphere_overlay_uniform_buffers.size())
      r.queue.write_buffer(r.sphere_overlay_uniform_buffers[j], 0,
                           sphere_uniforms(translated(*mvp, shift), 0.0f, fv.overlay_blur, r.content_zoom,
                                           fv.overlay_alpha, motion));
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
      const auto vp = surface_viewport_px(r, *surface);
      log::info(kLogTarget, "  {}: raw_vp=({},{},{},{}) → scaled=({},{},{},{})",
                profile::surface_role_display_text(surface->role), raw.x, raw.y, raw.w, raw.h, vp[0], vp[1],
                vp[2], vp[3]);
    }
  }

  gpu::RenderPassDescriptor pass_desc;
  pass_desc.label = "sphere_all";
  pass_desc.color_attachments.push_back({target, gpu::Color{0.0, 0.0, 0.0, 1.0}, gpu::StoreOp::Store});
  auto pass = encoder.begin_render_pass(pass_desc);
  // A settled picture takes the one-sample pipeline; fades and blurs need the full one.
  constexpr float kNoRadius = 0.00005f;
  const bool still = fv.main_blur <= kNoRadius && std::abs(motion) <= kNoRadius;
  pass.set_pipeline(still ? r.sphere_still_pipeline : r.sphere_pipeline);
  pass.set_vertex_buffer(0, r.sphere_vertex_buffer);
  pass.set_index_buffer(r.sphere_index_buffer, gpu::IndexFormat::Uint32);
  auto draw_list = [&](const std::vector<gpu::BindGroup>& groups) {
    for (const auto& [j, surface] : drawable) {
      if (j >= groups.size()) continue;
      const auto vp = surface_viewport_px(r, *surface);
      pass.set_viewport(vp[0], vp[1], vp[2], vp[3], 0.0f, 1.0f);
      pass.set_scissor_rect(saturate_to_u32(vp[0]), saturate_to_u32(vp[1]), saturate_to_u32(vp[2]),
                            saturate_to_u32(vp[3]));
      pass.set_bind_group(0, groups[j]);
      pass.draw_indexed(r.sphere_index_count, 1, 0, 0, 0);
    }
  };
  draw_list(r.sphere_bind_groups);
  if (fv.overlay_active && fv.overlay_alpha > kMinOverlayAlpha) {
    if (still) pass.set_pipeline(r.sphere_pipeline);
    draw_list(r.sphere_overlay_bind_groups);
  }
  pass.end();
}

void reset_content_zoom(Renderer& r) {
  r.device.make_current();
  r.content_zoom = 1.0f;
  for (const auto& b : r.video_uniform_buffers)
    r.queue.write_buffer_values(b, 76, std::span<const float>(&r.content_zoom, 1));
}

void clear_content(Renderer& r) {
  r.device.make_current();
  r.cached_content_bind_group.reset();
  r.sphere_bind_groups.clear();
  r.sphere_overlay_bind_groups.clear();
  r.video_bind_groups.clear();
  r.video_textures.reset();
  r.content_mode = RenderContentMode::None;
}

}  // namespace ostrel::renderer
