// The shared-frame state of the offscreen (Intuiface) mode: whether frames are published to one
// attached consumer and when it was last heard. The record is the same on every platform (on
// this one the frames themselves are POSIX shared-memory buffers behind platform/).
#pragma once
#include <chrono>
#include <optional>

namespace ostrel::dxgi_bridge {

enum class SharedTextureState { Unavailable = 0, Published = 1, Connected = 2, Lost = 3 };

struct SharedTextureInfo {
  SharedTextureState state = SharedTextureState::Unavailable;
  bool consumer_attached = false;  // an Intuiface consumer has opened the shared frames
  // The attach or the consumer's latest heartbeat; absent while no consumer is attached.
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat;
};

}  // namespace ostrel::dxgi_bridge
