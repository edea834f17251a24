#include "app/frame_view.h"

namespace ostrel::app {

renderer::FrameView frame_view_of(const runtime::SharedState& s) {
  renderer::FrameView v;
  v.yaw_degrees = s.yaw_degrees;
  v.pitch_degrees = s.pitch_degrees;
  v.eye_level_offset_m = s.eye_level_offset_m;
  v.content_zoom = s.content_zoom;
  v.splat_camera = s.splat_camera_position;
  v.content_yaw_offset_degrees = s.content_yaw_offset_degrees;
  return v;
}

renderer::RenderContentMode render_mode_of(runtime::ShownContent content) {
  using renderer::RenderContentMode;
  switch (content) {
    case runtime::ShownContent::TestPattern:
      return RenderContentMode::TestPattern;
    case runtime::ShownContent::Picture:
      return RenderContentMode::Equirect;
    case runtime::ShownContent::Video:
      return RenderContentMode::Video;
    case runtime::ShownContent::SplatScene:
      return RenderContentMode::GaussianSplat;
    case runtime::ShownContent::None:
      break;
  }
  return RenderContentMode::None;
}

renderer::FrameInputs frame_inputs_of(const runtime::SharedState& s) {
  renderer::FrameInputs in;
  in.view = frame_view_of(s);
  in.content_mode = render_mode_of(s.content_mode);
  in.walk_camera = s.walk_camera_position;
  in.projection_visible = s.projection_window_visible;
  return in;
}

}  // namespace ostrel::app
