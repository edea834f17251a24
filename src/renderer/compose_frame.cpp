// The frame composer: which passes a frame is made of and in what order.
#include "renderer/renderer.h"

namespace ostrel::renderer {

void compose_frame(Renderer& r, const FrameInputs& in, const gpu::TextureView& target,
                   gpu::CommandEncoder& encoder) {
  r.device.make_current();
  r.view_ = in.view;
  r.frame_mode_ = in.content_mode.value_or(r.content_mode());
  if (in.walk_camera) r.walk_camera_ = *in.walk_camera;
  const PassFrame frame = r.pass_frame();
  // Objects or a shown environment float over a transparent background where no content is.
  const bool object_only = objects_shown(r);
  // The offscreen form names its clearing passes as its own.
  const auto clear_label = [&](std::string_view base) {
    return r.offscreen_target ? "offscreen_" + std::string(base) : std::string(base);
  };
  if (!in.projection_visible) {
    clear_pass(encoder, target, "hidden_projection_transparent", 0.0);
  } else {
    switch (r.frame_mode_) {
      case RenderContentMode::TestPattern:
        if (object_only)
          clear_pass(encoder, target, clear_label("object_only_transparent"), 0.0);
        else
          r.test_pattern.draw(frame, encoder, target);
        break;
      case RenderContentMode::Equirect:
        r.panorama.draw(frame, encoder, target);
        break;
      case RenderContentMode::Video:
        r.video.draw(frame, encoder, target);
        break;
      case RenderContentMode::GaussianSplat:
        r.splats.draw(frame, in.view.splat_camera, encoder, target);
        break;
      case RenderContentMode::None:
        clear_pass(encoder, target, clear_label("black"), object_only ? 0.0 : 1.0);
        break;
    }
    // The environment surrounds the viewer; the objects stand in it.
    if (r.walkable_environment && r.walkable_environment->visible)
      r.environment.draw(frame, r.objects, r.panorama.light_params, *r.walkable_environment, r.walk_camera_,
                         encoder, target);
    r.objects.draw(frame, r.panorama.light_params, object_camera_position(r), encoder, target);
  }
  if (in.overlay) in.overlay(encoder, target);
}

FrameKey frame_key(const Renderer& r, const FrameInputs& in) {
  FrameKey key;
  key.content_mode = in.content_mode.value_or(r.content_mode());
  key.projection_visible = in.projection_visible;
  key.view = r.view_state(in.view);
  key.content_zoom = in.view.content_zoom;
  key.target_size = r.target_size();
  key.profile_serial = r.profile_serial();
  key.panorama_serial = r.panorama.serial();
  key.video_frame = r.video.frame_counter();
  key.splat_serial = r.splats.serial();
  key.splat_camera = in.view.splat_camera;
  key.object_serial = r.objects.serial();
  key.environment_shown = r.walkable_environment && r.walkable_environment->visible;
  key.environment_serial = r.environment_serial;
  key.object_camera = object_camera_position(r, in);
  key.overlay_serial = in.overlay_serial;
  return key;
}

void render_offscreen_frame(Renderer& r, const FrameInputs& in) {
  if (!r.offscreen_target) return;
  gpu::CommandEncoder encoder = r.device.create_command_encoder("offscreen_enc");
  compose_frame(r, in, r.offscreen_target_view(), encoder);
  r.queue.submit(std::move(encoder));
}

bool frame_animating(const Renderer& r, const FrameInputs& in) {
  return in.projection_visible && in.content_mode.value_or(r.content_mode()) == RenderContentMode::Equirect &&
         r.panorama.animating();
}

}  // namespace ostrel::renderer
