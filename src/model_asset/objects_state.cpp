// The object state document: the snapshot of a scene, its compact JSON text in declared member
// order, and the JSON reading of a transform.
#include <string_view>

#include "json/codecs.h"
#include "json/json.h"
#include "model_asset/model_asset.h"
#include "model_asset/objects_json.h"

namespace ostrel::json {

const Record<model_asset::ObjectTransform>& Describe<model_asset::ObjectTransform>::record() {
  using model_asset::ObjectTransform;
  static const auto r = make_record<ObjectTransform>(
      "ObjectTransform", {
                             field<&ObjectTransform::position_m>("position_m"),
                             field<&ObjectTransform::rotation_degrees>("rotation_degrees"),
                             field<&ObjectTransform::scale>("scale"),
                         });
  return r;
}

// The records of the state document, written only: in declared member order, an absent asset
// text left out, an absent selection or environment written as null.
template <>
struct Describe<model_asset::ModelMetadata> {
  static const Record<model_asset::ModelMetadata>& record() {
    using model_asset::ModelMetadata;
    static const auto r = make_record<ModelMetadata>(
        "ModelMetadata",
        {
            field<&ModelMetadata::kind>("kind"),
            field<&ModelMetadata::source_name>("source_name"),
            field<&ModelMetadata::creator>("creator", defaulted,
                                           [](const ModelMetadata& m) { return !m.creator; }),
            field<&ModelMetadata::license>("license", defaulted,
                                           [](const ModelMetadata& m) { return !m.license; }),
            field<&ModelMetadata::source_uid>("source_uid", defaulted,
                                              [](const ModelMetadata& m) { return !m.source_uid; }),
            field<&ModelMetadata::source_url>("source_url", defaulted,
                                              [](const ModelMetadata& m) { return !m.source_url; }),
            field<&ModelMetadata::vertex_count>("vertex_count"),
            field<&ModelMetadata::triangle_count>("triangle_count"),
            field<&ModelMetadata::diagnostics>("diagnostics"),
        });
    return r;
  }
};

template <>
struct Describe<model_asset::SceneObject> {
  static const Record<model_asset::SceneObject>& record() {
    using model_asset::SceneObject;
    static const auto r =
        make_record<SceneObject>("SceneObject", {
                                                    field<&SceneObject::id>("id"),
                                                    field<&SceneObject::title>("title"),
                                                    field<&SceneObject::visible>("visible"),
                                                    field<&SceneObject::selected>("selected"),
                                                    field<&SceneObject::transform>("transform"),
                                                    field<&SceneObject::color>("color"),
                                                    field<&SceneObject::asset>("asset"),
                                                });
    return r;
  }
};

template <>
struct Describe<model_asset::WalkableEnvironment> {
  static const Record<model_asset::WalkableEnvironment>& record() {
    using model_asset::WalkableEnvironment;
    static const auto r = make_record<WalkableEnvironment>(
        "WalkableEnvironment", {
                                   field<&WalkableEnvironment::id>("id"),
                                   field<&WalkableEnvironment::title>("title"),
                                   field<&WalkableEnvironment::visible>("visible"),
                                   field<&WalkableEnvironment::transform>("transform"),
                                   field<&WalkableEnvironment::asset>("asset"),
                                   field<&WalkableEnvironment::camera_position_m>("camera_position_m"),
                                   field<&WalkableEnvironment::start_position_m>("start_position_m"),
                               });
    return r;
  }
};

template <>
struct Describe<model_asset::ObjectSceneLimits> {
  static const Record<model_asset::ObjectSceneLimits>& record() {
    using model_asset::ObjectSceneLimits;
    static const auto r = make_record<ObjectSceneLimits>(
        "ObjectSceneLimits", {
                                 field<&ObjectSceneLimits::max_instances_v1>("max_instances_v1"),
                                 field<&ObjectSceneLimits::min_scale>("min_scale"),
                                 field<&ObjectSceneLimits::max_scale>("max_scale"),
                             });
    return r;
  }
};

template <>
struct Describe<model_asset::ObjectSceneState> {
  static const Record<model_asset::ObjectSceneState>& record() {
    using model_asset::ObjectSceneState;
    static const auto r = make_record<ObjectSceneState>(
        "ObjectSceneState", {
                                field<&ObjectSceneState::instances>("instances"),
                                field<&ObjectSceneState::selected_instance_id>("selected_instance_id"),
                                field<&ObjectSceneState::environment>("environment"),
                                field<&ObjectSceneState::limits>("limits"),
                            });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::model_asset {

ObjectSceneState objects_state(const ObjectScene& scene) {
  return {scene.objects, scene.selected_instance_id, scene.environment, ObjectSceneLimits{}};
}

std::string serialize_object_transform(const ObjectTransform& transform) {
  return json::compact_text(json::to_text(transform));
}

std::string serialize_model_metadata(const ModelMetadata& metadata) {
  return json::compact_text(json::to_text(metadata));
}

std::string serialize_objects_state(const ObjectSceneState& state) {
  return json::compact_text(json::to_text(state));
}

json::Result<std::optional<ObjectTransform>> read_object_transform(const nlohmann::json& value) {
  return json::from_value<std::optional<ObjectTransform>>(value);
}

}  // namespace ostrel::model_asset
