// What a frame is drawn from, read off what the walls show in the shared state (which the loop
// thread alone writes, through app/shown.h): the view camera with the content's own turn, the
// content mode, the walk camera and the visibility.
#pragma once
#include "renderer/renderer.h"
#include "runtime/shared_state.h"

namespace ostrel::app {

// The view camera (yaw, pitch, eye level, zoom, splat camera) with the content's own turn.
renderer::FrameView frame_view_of(const runtime::SharedState& state);
// The renderer's mode for what the walls show.
renderer::RenderContentMode render_mode_of(runtime::ShownContent content);
// The frame's inputs from the record (no overlay).
renderer::FrameInputs frame_inputs_of(const runtime::SharedState& state);

}  // namespace ostrel::app
