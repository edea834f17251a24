// The status push: the `state` message that every WebSocket client follows, built from the
// shared state and published on the broadcast the shared state carries (`status_events`).
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "runtime/runtime_command.h"
#include "runtime/shared_state.h"

namespace ostrel::streetview {
struct StreetViewStatusResponse;
}

namespace ostrel::runtime {

// Builds the `state` text (members in ascending key order, compact, 32-bit floats widened to
// 64 bits, non-finite numbers as null). Takes the shared state's read lock, and inside it the
// Street View and live-scene locks, in that order.
std::string build_status_text(const SharedStateHandle& state);

// Builds one status text and sends it on the state's broadcast at once. Without receivers the
// text is dropped silently.
void publish_status(const SharedStateHandle& state);

// The rate-limited push for input that turns the view many times per second: publishes when
// at least 16 ms have passed since `last_push_at` (an instant in the future counts as no time
// passed) and then moves `last_push_at` to `now`. Returns whether it published.
inline constexpr std::chrono::milliseconds kStatusPushInterval{16};
bool publish_status_throttled(const SharedStateHandle& state,
                              std::chrono::steady_clock::time_point& last_push_at,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The Street View status with the view heading of the shared view (the active profile's forward
// direction, the view yaw): the shared state's read lock, then the Street View lock. Called from
// any thread.
streetview::StreetViewStatusResponse status_with_view_heading(const SharedStateHandle& state);
// The same, seen at a yaw just sent to the loop (SetYaw) that the shared view may not show yet.
streetview::StreetViewStatusResponse status_with_view_heading(const SharedStateHandle& state, float yaw);

}  // namespace ostrel::runtime
