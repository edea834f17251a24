// Payload records of the runtime loop's own that runtime commands carry; the other areas'
// records come from their headers. Large read-only data travels as shared handles so that a send
// never copies pixels, splats or meshes.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"
#include "media_pipeline/media_pipeline.h"
#include "model_asset/model_asset.h"
#include "util/uuid.h"

namespace ostrel::runtime {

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

}  // namespace ostrel::runtime
