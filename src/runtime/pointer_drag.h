// The one pointer drag in progress on the projection, for all touch sources together (the
// window's own touches and the forwarded touch start and end). Kept in the shared state.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace ostrel::runtime {

struct PointerDragState {
  bool active = false;
  std::uint64_t pointer_id = 0;  // the finger that owns the drag
  std::optional<std::chrono::steady_clock::time_point> start_time;
  std::optional<std::chrono::steady_clock::time_point> last_move_time;
  std::array<double, 2> last_position{0.0, 0.0};   // window pixels
  std::array<double, 2> start_position{0.0, 0.0};  // window pixels
  float yaw_velocity = 0.0f;                       // degrees per second, smoothed
  bool dragging = false;                           // the drag has left its dead zone
};

}  // namespace ostrel::runtime
