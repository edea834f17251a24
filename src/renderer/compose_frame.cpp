// The frame composer: which passes a frame is made of and in what order.
#include "renderer/renderer.h"

namespace ostrel::renderer {

void compose_frame(Renderer& r, const FrameInputs& in, const gpu::TextureView& target,
                   gpu::CommandEncoder& encoder) {
  r.device.make_current();
  r.view_ = in.view;
  const PassFrame frame = r.pass_frame();
  if (!in.projection_visible) {
    clear_pass(encoder, target, "hidden_projection_transparent", 0.0);
  } else {
    switch (r.content_mode()) {
      case RenderContentMode::TestPattern:
        if (in.object_only)
          clear_pass(encoder, target, "object_only_transparent", 0.0);
        else
          r.test_pattern.draw(frame, encoder, target);
        break;
      case RenderContentMode::Equirect:
        if (in.object_only)
          clear_pass(encoder, target, "object_only_transparent", 0.0);
        else
          r.panorama.draw(frame, encoder, target);
        break;
      case RenderContentMode::Video:
        r.video.draw(frame, encoder, target);
        break;
      case RenderContentMode::GaussianSplat:
        r.splats.draw(frame, in.view.splat_camera, encoder, target);
        break;
      case RenderContentMode::None:
        clear_pass(encoder, target, "black", in.object_only ? 0.0 : 1.0);
        break;
    }
  }
  if (in.overlay) in.overlay(encoder, target);
}

FrameKey frame_key(const Renderer& r, const FrameInputs& in) {
  FrameKey key;
  key.content_mode = r.content_mode();
  key.projection_visible = in.projection_visible;
  key.object_only = in.object_only;
  key.view = r.view_state(in.view);
  key.content_zoom = in.view.content_zoom;
  key.target_size = r.target_size();
  key.profile_serial = r.profile_serial();
  key.panorama_serial = r.panorama.serial();
  key.video_frame = r.video.frame_counter();
  key.splat_serial = r.splats.serial();
  key.splat_camera = in.view.splat_camera;
  key.overlay_serial = in.overlay_serial;
  return key;
}

bool frame_animating(const Renderer& r, const FrameInputs& in) {
  return in.projection_visible && !in.object_only && r.content_mode() == RenderContentMode::Equirect &&
         r.panorama.animating();
}

}  // namespace ostrel::renderer
