// Payload records that runtime commands carry. `EquirectImage` and `EnvironmentRenderRecord`
// belong to the runtime loop; the others are the smallest form of records that their owning
// areas (splats, 3D objects, media pipeline) will provide in full. Large read-only data travels
// as shared handles so that a send never copies pixels, splats or meshes.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/uuid.h"

namespace ostrel::gaussian_splat {
// The parsed splat scene; defined by the splat area. Carried only by shared handle.
struct SplatScene;
}  // namespace ostrel::gaussian_splat

namespace ostrel::model_asset {
// A model's triangle mesh and its import metadata; defined by the 3D-object area. Carried only
// by shared handle.
struct MeshData;
struct AssetMetadata;

// One placed object of the object scene, as the renderer draws it.
struct SceneObject {
  Uuid id;
  bool visible = true;
  std::string title;
  std::shared_ptr<const MeshData> mesh;            // may be absent while the model loads
  std::array<float, 3> position_m{0, 0, 0};        // metres
  std::array<float, 3> rotation_degrees{0, 0, 0};  // yaw, pitch, roll
  float scale = 1.0f;
};
}  // namespace ostrel::model_asset

namespace ostrel::media_pipeline {
// One YouTube search hit; `video_id` identifies it.
struct YoutubeSearchResult {
  std::string video_id;
  std::string title;
  std::optional<double> duration_secs;  // seconds
  std::optional<std::uint64_t> view_count;
  std::optional<std::string> uploader;
  bool is_live = false;
};
}  // namespace ostrel::media_pipeline

namespace ostrel::app {

// A decoded equirectangular picture: RGBA, 8 bits per channel, top row first,
// width x height x 4 bytes. Shared read-only between decode threads, caches and the renderer.
struct EquirectImage {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  std::vector<std::uint8_t> rgba;
};
using SharedEquirectImage = std::shared_ptr<const EquirectImage>;

// The renderer's copy of a walkable environment.
struct EnvironmentRenderRecord {
  std::string title;
  std::shared_ptr<const model_asset::AssetMetadata> asset_metadata;
  Uuid id;
  std::shared_ptr<const model_asset::MeshData> mesh;  // may be absent
  std::array<float, 3> position_m{0, 0, 0};           // metres
  std::array<float, 3> rotation_degrees{0, 0, 0};
  float scale = 1.0f;
  std::array<float, 3> camera_position_m{0, 0, 0};  // metres, room space
  std::array<float, 3> start_position_m{0, 0, 0};   // metres, room space
  bool visible = true;
};

}  // namespace ostrel::app
