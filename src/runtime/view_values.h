// The one check of the numbers a view command carries. A yaw, pitch, eye level, zoom, touch
// position or splat step that is not a finite number would leave the view (or the splat camera)
// at a value no later command can bring back, so such a command is never applied. The
// dispatcher ignores it; the HTTP routes refuse it by the member this check names, and the
// WebSocket drops it, before either sends it.
#pragma once
#include <optional>
#include <string_view>

#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"

namespace ostrel::runtime {

// Called from any thread. The first view value of `command` that is not a finite number, by
// the member name the HTTP bodies use ("degrees", "offset_m", "zoom", "forward_m", "strafe_m",
// "lift_m", "x", "y", "pixel_delta_x", "canvas_width"); none for a command whose view values
// are all finite or that carries none.
[[nodiscard]] std::optional<std::string_view> non_finite_view_member(const RuntimeCommand& command);

}  // namespace ostrel::runtime
