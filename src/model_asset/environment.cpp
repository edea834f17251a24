// The walkable environment slot of the object scene: loading an environment, moving its viewer,
// and the built-in sample room used to try walking without any import.
#include <utility>

#include "model_asset/model_asset.h"

namespace ostrel::model_asset {

WalkableEnvironment replace_environment(ObjectScene& scene, std::optional<std::string> title,
                                        ModelMetadata metadata, ImportedModel model) {
  WalkableEnvironment environment;
  environment.id = Uuid::new_v4();
  environment.title = title ? std::move(*title) : metadata.source_name;
  environment.asset = std::move(metadata);
  environment.model = std::make_shared<const ImportedModel>(std::move(model));
  // The record's own defaults are the load's: no offset or turn, scale 8, viewer at eye height
  // over the origin, shown.
  scene.environment = environment;
  return environment;
}

std::optional<WalkableEnvironment> move_environment_camera(ObjectScene& scene, const Vec3& position) {
  if (!scene.environment) return std::nullopt;
  scene.environment->camera_position_m = position;
  return scene.environment;
}

ModelImport sample_environment_model() {
  ModelImport out;
  ImportedModel& m = out.model;
  m.positions = {
      // floor
      {-2.0f, 0.0f, -2.0f},
      {2.0f, 0.0f, -2.0f},
      {2.0f, 0.0f, 2.0f},
      {-2.0f, 0.0f, 2.0f},
      // wall z = -2
      {-2.0f, 0.0f, -2.0f},
      {2.0f, 0.0f, -2.0f},
      {2.0f, 2.2f, -2.0f},
      {-2.0f, 2.2f, -2.0f},
      // wall z = 2
      {-2.0f, 0.0f, 2.0f},
      {2.0f, 0.0f, 2.0f},
      {2.0f, 2.2f, 2.0f},
      {-2.0f, 2.2f, 2.0f},
      // wall x = -2
      {-2.0f, 0.0f, -2.0f},
      {-2.0f, 0.0f, 2.0f},
      {-2.0f, 2.2f, 2.0f},
      {-2.0f, 2.2f, -2.0f},
      // wall x = 2
      {2.0f, 0.0f, -2.0f},
      {2.0f, 0.0f, 2.0f},
      {2.0f, 2.2f, 2.0f},
      {2.0f, 2.2f, -2.0f},
  };
  m.indices = {0, 1,  2,  0,  2,  3,  4,  6,  5,  4,  7,  6,  8,  9,  10,
               8, 10, 11, 12, 13, 14, 12, 14, 15, 16, 18, 17, 16, 19, 18};
  // Every normal points up, the walls' too: the room is lit as evenly as its floor.
  m.normals.assign(m.positions.size(), Vec3{0.0f, 1.0f, 0.0f});
  m.uvs.assign(m.positions.size(), std::array<float, 2>{0.0f, 0.0f});
  m.tangents.assign(m.positions.size(), std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f});
  m.material = ModelMaterial{};  // white, metallic 0, roughness 0.55, opaque, single-sided
  m.id = Uuid::new_v4();

  ModelMetadata& meta = out.metadata;
  meta.kind = "sample_environment";
  meta.source_name = std::string(kSampleEnvironmentTitle);
  meta.creator = "Ostrel Runtime";
  meta.source_uid = "sample-environment";
  meta.vertex_count = 20;
  meta.triangle_count = 10;
  meta.diagnostics = {"Deterministic local environment for runtime smoke testing"};
  return out;
}

}  // namespace ostrel::model_asset
