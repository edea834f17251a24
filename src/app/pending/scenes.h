// Stand-in until Street View, live scenes, 3D objects and the shared-texture bridge provide
// their records. Replace with the owning area's header.
#pragma once
#include <optional>
#include <string>

namespace ostrel::streetview {
struct StreetViewState {
  std::optional<std::string> pano_id;
  double lat = 0.0;      // degrees
  double lng = 0.0;      // degrees
  double heading = 0.0;  // degrees
};
// The Street View HTTP client with its image cache; built at start-up.
struct StreetViewClient;
}  // namespace ostrel::streetview

namespace ostrel::scenes {
struct LiveSceneInfo {
  std::string sid;
  std::string title;
};
}  // namespace ostrel::scenes

namespace ostrel::model_asset {
// The 3D objects and the walkable environment of the object scene.
struct ObjectScene {};
}  // namespace ostrel::model_asset

namespace ostrel::dxgi_bridge {
enum class SharedTextureState { Unavailable = 0, Published = 1, Connected = 2, Lost = 3 };
struct SharedTextureInfo {
  SharedTextureState state = SharedTextureState::Unavailable;
  bool consumer_attached = false;  // an Intuiface consumer has opened the shared frames
};
}  // namespace ostrel::dxgi_bridge
