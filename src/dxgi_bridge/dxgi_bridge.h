// The shared-texture bridge of the Intuiface mode: frames published to one attached consumer.
#pragma once

namespace ostrel::dxgi_bridge {

enum class SharedTextureState { Unavailable = 0, Published = 1, Connected = 2, Lost = 3 };

struct SharedTextureInfo {
  SharedTextureState state = SharedTextureState::Unavailable;
  bool consumer_attached = false;  // an Intuiface consumer has opened the shared frames
};

}  // namespace ostrel::dxgi_bridge
