// The view a frame is drawn from, read off the shared state: the one copy of the view (yaw,
// pitch, eye level, zoom, splat camera), which the loop thread alone writes.
#pragma once
#include "renderer/renderer.h"
#include "runtime/shared_state.h"

namespace ostrel::app {

renderer::FrameView frame_view_of(const runtime::SharedState& state);

}  // namespace ostrel::app
