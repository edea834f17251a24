// 3D objects: imported models, the placed objects of the object scene and its walkable
// environment.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "util/uuid.h"

namespace ostrel::model_asset {

// FIXME: opaque until the model importer exists; a model's triangle mesh and its import
// metadata, carried only by shared handle.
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

// FIXME: empty until the object scene exists; its objects, selection and environment.
struct ObjectScene {};

}  // namespace ostrel::model_asset
