// Renderer construction (window and offscreen), the surface configuration choices, the profile
// update and the content operations that change the content mode.
#include "renderer/renderer.h"

#include <SDL2/SDL.h>
#include <fmt/format.h>

#include "gpu/context.h"
#include "util/log.h"

namespace ostrel::renderer {

namespace {

constexpr std::string_view kNoAdapter = "No GPU adapter found";
constexpr std::string_view kNoOffscreenAdapter = "No GPU adapter found for offscreen rendering";

void log_adapter(const gpu::AdapterInfo& adapter, bool offscreen = false) {
  if (offscreen)
    log::info(kLogTarget, "GPU adapter (offscreen): {}", adapter.name);
  else
    log::info(kLogTarget, "GPU adapter: {}", adapter.name);
  if (adapter.software)
    log::warn(kLogTarget, "GPU adapter {} renders in software; expect low frame rates", adapter.name);
}

}  // namespace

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
  // The uploader may still be held by a picture decode in flight: its thread and its context
  // end now, before the device's context and the window they share go.
  if (uploader) uploader->shut_down();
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
  r.select_content_mode(RenderContentMode::None);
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
  log_adapter(r.device.adapter_info(), true);
  // B G R A, as the shared frames hold it, sRGB-encoded on write as the window's frames are.
  r.color_format = gpu::TextureFormat::Bgra8UnormSrgb;
  r.device.push_error_scope();
  gpu::TextureDescriptor target;
  target.label = "offscreen_rt";
  target.size = {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)};
  target.format = r.color_format;
  target.usage =
      gpu::TextureUsage::kRenderAttachment | gpu::TextureUsage::kCopySrc | gpu::TextureUsage::kTextureBinding;
  r.offscreen_target = r.device.create_texture(target);
  if (auto error = r.device.pop_error_scope()) return unexpected(std::move(*error));
  r.select_content_mode(RenderContentMode::TestPattern);
  r.profile = std::move(profile);
  return build(std::move(r), "renderer_new_offscreen");
}

// The construction steps both targets share: every pass, then its per-surface set-up.
expected<Renderer, std::string> Renderer::build(Renderer r, std::string_view context_text) {
  auto& device = r.device;
  device.push_error_scope();
  auto fail = [&](std::string text) -> expected<Renderer, std::string> {
    device.pop_error_scope();
    return unexpected(std::move(text));
  };
  profile::record_projection_mapping(r.profile, context_text, 0.0f, std::nullopt);

  auto test_pattern = TestPatternPass::create(device, r.color_format, r.label_suffix_);
  if (!test_pattern) return fail(std::move(test_pattern.error()));
  r.test_pattern = std::move(*test_pattern);
  auto panorama = PanoramaPass::create(device, r.color_format, r.label_suffix_);
  if (!panorama) return fail(std::move(panorama.error()));
  r.panorama = std::move(*panorama);
  auto video = VideoPass::create(device, r.color_format, r.label_suffix_);
  if (!video) return fail(std::move(video.error()));
  r.video = std::move(*video);
  auto splats = SplatPass::create(device, r.color_format, r.label_suffix_);
  if (!splats) return fail(std::move(splats.error()));
  r.splats = std::move(*splats);
  auto objects = ObjectPass::create(device, r.queue, r.color_format, r.label_suffix_);
  if (!objects) return fail(std::move(objects.error()));
  r.objects = std::move(*objects);
  r.set_up_passes();

  if (auto error = device.pop_error_scope()) return unexpected(std::move(*error));
  if (auto uploader = gpu::TextureUploader::create(device))
    r.uploader = std::move(*uploader);
  else
    log::info(kLogTarget, "Pictures are uploaded on the render thread: {}", uploader.error());
  return r;
}

void Renderer::set_up_passes() {
  test_pattern.set_up_surfaces(device, profile);
  panorama.set_up_surfaces(device, profile);
  video.set_up_surfaces(device, profile);
  splats.set_up_surfaces(device, profile);
  objects.set_up_surfaces(device, profile);
  environment.set_up_surfaces(device, profile, objects.bind_group_layout, label_suffix_);
}

gpu::Extent2d Renderer::target_size() const {
  if (surface_config) return {surface_config->width, surface_config->height};
  if (offscreen_target) return offscreen_target->size();
  return {1, 1};
}

ViewState Renderer::view_state(const FrameView& v) const {
  const float offset = std::isfinite(v.content_yaw_offset_degrees) ? v.content_yaw_offset_degrees : 0.0f;
  return {profile.forward_direction, v.yaw_degrees,      offset,           v.pitch_degrees,
          v.eye_level_offset_m,      profile.near_plane, profile.far_plane};
}

std::vector<const profile::Surface*> Renderer::enabled_surfaces() const {
  return enabled_surfaces_of(profile);
}

PassFrame Renderer::pass_frame(const FrameView& view) {
  return {device, queue, profile, enabled_surfaces(), view_state(view), target_size(), view.content_zoom};
}

std::array<float, 4> surface_viewport_px(const Renderer& renderer, const profile::Surface& surface) {
  return surface_viewport_px(renderer.profile, surface, renderer.target_size());
}

void Renderer::update_profile(profile::RoomProfile new_profile) {
  device.make_current();
  log::info(
      kLogTarget,
      "renderer_update_profile received profile id={} name={} enabled_surfaces={} eye_level_offset_m={}",
      new_profile.id.to_string(), new_profile.name, count_enabled(new_profile), view_.eye_level_offset_m);
  profile::record_projection_mapping(new_profile, "renderer_update_profile", view_.eye_level_offset_m,
                                     std::nullopt);
  profile = std::move(new_profile);
  ++profile_serial_;
  set_up_passes();
}

void Renderer::resize(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return;  // minimised
  if (!surface_config || !surface) return;
  surface_config->width = width;
  surface_config->height = height;
  surface->configure(device, *surface_config);
}

// ---- Content operations --------------------------------------------------------------------------

namespace {

// A picture the panorama pass took: the content becomes the panorama.
expected<ImageTransition, std::string> shown_equirect(Renderer& r,
                                                      expected<ImageTransition, std::string> loaded,
                                                      gpu::Extent2d size) {
  if (!loaded) return loaded;
  r.select_content_mode(RenderContentMode::Equirect);
  log::info(kLogTarget, "Loaded equirect image {}x{} — {} bind group(s) created (transition: {})", size.width,
            size.height, r.panorama.bind_groups.size(), transition_log_word(*loaded));
  return loaded;
}

}  // namespace

expected<ImageTransition, std::string> load_equirect_image(Renderer& r, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> rgba) {
  r.device.make_current();
  return shown_equirect(r, r.panorama.load_image(r.device, r.queue, width, height, rgba), {width, height});
}

gpu::TextureDescriptor equirect_texture_descriptor(const Renderer& r, std::uint32_t width,
                                                   std::uint32_t height) {
  return r.panorama.texture_descriptor(width, height);
}

expected<ImageTransition, std::string> load_equirect_texture(Renderer& r, gpu::Texture texture,
                                                             const LightParams& light) {
  r.device.make_current();
  const auto size = texture ? texture.size() : gpu::Extent2d{0, 0};
  return shown_equirect(r, r.panorama.show_texture(r.device, std::move(texture), light), size);
}

bool upload_video_frame(Renderer& r, std::uint32_t width, std::uint32_t height,
                        std::span<const std::uint8_t> nv12, float uv_u_offset, std::uint32_t projection_type,
                        std::uint32_t stereo_mode, std::shared_ptr<const void> nv12_owner) {
  r.device.make_current();
  if (!r.video.upload_frame(r.device, r.queue, width, height, nv12,
                            {uv_u_offset, projection_type, stereo_mode}, std::move(nv12_owner)))
    return false;
  r.select_content_mode(RenderContentMode::Video);
  return true;
}

RenderContentMode upload_splat_scene(Renderer& r, std::shared_ptr<const gaussian_splat::SplatScene> scene) {
  r.device.make_current();
  if (r.splats.upload(r.device, std::move(scene)))
    r.select_content_mode(RenderContentMode::GaussianSplat);
  else if (r.content_mode() == RenderContentMode::GaussianSplat || r.splats.loaded())
    r.select_content_mode(RenderContentMode::None);
  return r.content_mode();
}

bool apply_splat_order(Renderer& r, const std::shared_ptr<const gaussian_splat::SplatScene>& scene,
                       std::span<const gaussian_splat::SplatInstance> ordered) {
  r.device.make_current();
  return r.splats.replace_order(r.device, scene, ordered);
}

void clear_splat_scene(Renderer& r) {
  r.device.make_current();
  r.splats.clear();
  if (r.content_mode() == RenderContentMode::GaussianSplat) r.select_content_mode(RenderContentMode::None);
}

void render_gaussian_splats(Renderer& r, const FrameView& view, const gpu::TextureView& target,
                            gpu::CommandEncoder& encoder) {
  r.device.make_current();
  r.splats.draw(r.pass_frame(view), view.splat_camera, encoder, target);
}

void sync_object_meshes(Renderer& r, std::vector<model_asset::SceneObject> objects) {
  r.device.make_current();
  const model_asset::ImportedModel* environment =
      r.walkable_environment && r.walkable_environment->model ? r.walkable_environment->model.get() : nullptr;
  r.objects.sync(r.device, r.queue, std::move(objects), environment);
}

bool objects_shown(const Renderer& r) {
  return r.objects.any_visible() || (r.walkable_environment && r.walkable_environment->visible);
}

Vec3 room_eye_position(const ViewState& view) {
  return {kRoomEyePosition[0], kRoomEyePosition[1] + view.eye_level_offset_m, kRoomEyePosition[2]};
}

Vec3 object_camera_position(const Renderer& r) {
  return r.walkable_environment ? r.walk_camera() : room_eye_position(r.view_state());
}

Vec3 object_camera_position(const Renderer& r, const FrameInputs& in) {
  if (!r.walkable_environment) return room_eye_position(r.view_state(in.view));
  return in.walk_camera.value_or(r.walk_camera());
}

void set_walkable_environment(Renderer& r, std::optional<model_asset::WalkableEnvironment> environment) {
  ++r.environment_serial;
  r.environment.forget_geometry();
  if (environment) {
    r.select_content_mode(RenderContentMode::None);
    if (environment->model) {
      r.device.make_current();
      r.objects.upload_mesh(r.device, r.queue, *environment->model);
    }
    r.walk_camera_ = environment->camera_position_m;
  }
  r.walkable_environment = std::move(environment);
}

void render_environment_mesh(Renderer& r, const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
  if (!r.walkable_environment) return;
  r.device.make_current();
  r.environment.draw(r.pass_frame(), r.objects, r.panorama.light_params, *r.walkable_environment,
                     r.walk_camera(), encoder, target);
}

void render_object_meshes(Renderer& r, const gpu::TextureView& target, gpu::CommandEncoder& encoder) {
  r.device.make_current();
  r.objects.draw(r.pass_frame(), r.panorama.light_params, object_camera_position(r), encoder, target);
}

void clear_video_frames(Renderer& r) {
  if (r.video.has_frames()) {
    r.device.make_current();
    r.video.unbind();
  }
  if (r.content_mode() == RenderContentMode::Video) r.select_content_mode(RenderContentMode::None);
}

void clear_content(Renderer& r) {
  r.device.make_current();
  r.panorama.unbind();
  r.video.unbind();
  clear_splat_scene(r);
  r.select_content_mode(RenderContentMode::None);
}

}  // namespace ostrel::renderer
