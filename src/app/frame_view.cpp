#include "app/frame_view.h"

namespace ostrel::app {

renderer::FrameView frame_view_of(const runtime::SharedState& s) {
  renderer::FrameView v;
  v.yaw_degrees = s.yaw_degrees;
  v.pitch_degrees = s.pitch_degrees;
  v.eye_level_offset_m = s.eye_level_offset_m;
  v.content_zoom = s.content_zoom;
  v.splat_camera = s.splat_camera_position;
  return v;
}

}  // namespace ostrel::app
