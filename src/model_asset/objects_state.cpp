// The object state document: the snapshot of a scene, its compact JSON text in declared member
// order, and the JSON reading of a transform.
#include <string_view>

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

}  // namespace ostrel::json

namespace ostrel::model_asset {

namespace {

void append_floats(std::string& out, std::span<const float> values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += json::f32_text(values[i]);
  }
  out += ']';
}

void append_key(std::string& out, std::string_view key) {
  json::append_quoted(out, key);
  out += ':';
}

void append_optional_member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  out += ',';
  append_key(out, key);
  json::append_quoted(out, *value);
}

void append_transform(std::string& out, const ObjectTransform& t) {
  out += R"({"position_m":)";
  append_floats(out, t.position_m);
  out += R"(,"rotation_degrees":)";
  append_floats(out, t.rotation_degrees);
  out += R"(,"scale":)";
  out += json::f32_text(t.scale);
  out += '}';
}

void append_metadata(std::string& out, const ModelMetadata& m) {
  out += R"({"kind":)";
  json::append_quoted(out, m.kind);
  out += R"(,"source_name":)";
  json::append_quoted(out, m.source_name);
  append_optional_member(out, "creator", m.creator);
  append_optional_member(out, "license", m.license);
  append_optional_member(out, "source_uid", m.source_uid);
  append_optional_member(out, "source_url", m.source_url);
  out += R"(,"vertex_count":)";
  out += std::to_string(m.vertex_count);
  out += R"(,"triangle_count":)";
  out += std::to_string(m.triangle_count);
  out += R"(,"diagnostics":[)";
  for (std::size_t i = 0; i < m.diagnostics.size(); ++i) {
    if (i != 0) out += ',';
    json::append_quoted(out, m.diagnostics[i]);
  }
  out += "]}";
}

void append_instance(std::string& out, const SceneObject& o) {
  out += R"({"id":)";
  json::append_quoted(out, o.id.to_string());
  out += R"(,"title":)";
  json::append_quoted(out, o.title);
  out += R"(,"visible":)";
  out += o.visible ? "true" : "false";
  out += R"(,"selected":)";
  out += o.selected ? "true" : "false";
  out += R"(,"transform":)";
  append_transform(out, o.transform);
  out += R"(,"color":)";
  append_floats(out, o.color);
  out += R"(,"asset":)";
  append_metadata(out, o.asset);
  out += '}';
}

void append_environment(std::string& out, const WalkableEnvironment& e) {
  out += R"({"id":)";
  json::append_quoted(out, e.id.to_string());
  out += R"(,"title":)";
  json::append_quoted(out, e.title);
  out += R"(,"visible":)";
  out += e.visible ? "true" : "false";
  out += R"(,"transform":)";
  append_transform(out, e.transform);
  out += R"(,"asset":)";
  append_metadata(out, e.asset);
  out += R"(,"camera_position_m":)";
  append_floats(out, e.camera_position_m);
  out += R"(,"start_position_m":)";
  append_floats(out, e.start_position_m);
  out += '}';
}

}  // namespace

ObjectSceneState objects_state(const ObjectScene& scene) {
  return {scene.objects, scene.selected_instance_id, scene.environment, ObjectSceneLimits{}};
}

std::string serialize_object_transform(const ObjectTransform& transform) {
  std::string out;
  append_transform(out, transform);
  return out;
}

std::string serialize_model_metadata(const ModelMetadata& metadata) {
  std::string out;
  append_metadata(out, metadata);
  return out;
}

std::string serialize_objects_state(const ObjectSceneState& state) {
  std::string out = R"({"instances":[)";
  for (std::size_t i = 0; i < state.instances.size(); ++i) {
    if (i != 0) out += ',';
    append_instance(out, state.instances[i]);
  }
  out += R"(],"selected_instance_id":)";
  if (state.selected_instance_id)
    json::append_quoted(out, state.selected_instance_id->to_string());
  else
    out += "null";
  out += R"(,"environment":)";
  if (state.environment)
    append_environment(out, *state.environment);
  else
    out += "null";
  out += R"(,"limits":{"max_instances_v1":)";
  out += std::to_string(state.limits.max_instances_v1);
  out += R"(,"min_scale":)";
  out += json::f32_text(state.limits.min_scale);
  out += R"(,"max_scale":)";
  out += json::f32_text(state.limits.max_scale);
  out += "}}";
  return out;
}

json::Result<std::optional<ObjectTransform>> read_object_transform(const nlohmann::json& value) {
  return json::from_value<std::optional<ObjectTransform>>(value);
}

}  // namespace ostrel::model_asset
