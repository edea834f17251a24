// The model records' deep copies and the object scene's operations: adding, transforming,
// selecting, showing, duplicating and removing objects while keeping the transform limits and
// the one-selection rule.
#include <algorithm>
#include <cmath>

#include "model_asset/model_asset.h"

namespace ostrel::model_asset {

ModelMetadata clone_model_metadata(const ModelMetadata& metadata) { return metadata; }

ModelMaterial clone_model_material(const ModelMaterial& material) { return material; }

namespace {

// A finite component is kept, anything else becomes the fallback; then it is bounded.
float bounded(float value, float fallback, float lo, float hi) {
  return std::clamp(std::isfinite(value) ? value : fallback, lo, hi);
}

// The remainder keeps the dividend's sign (so -360 stays -0); a negative one is lifted by 360.
float wrapped_angle(float degrees) {
  if (!std::isfinite(degrees)) return 0.0f;
  float r = std::fmod(degrees, 360.0f);
  if (r < 0.0f) r += 360.0f;
  return r;
}

SceneObject* find_object(std::vector<SceneObject>& objects, const Uuid& id) {
  const auto it =
      std::find_if(objects.begin(), objects.end(), [&](const SceneObject& o) { return o.id == id; });
  return it == objects.end() ? nullptr : &*it;
}

// A fresh id that no object of the scene has (a collision of random v4 ids is astronomically
// unlikely, but the uniqueness of ids is what every lookup relies on).
Uuid fresh_id(const ObjectScene& scene) {
  for (;;) {
    const Uuid id = Uuid::new_v4();
    if (std::none_of(scene.objects.begin(), scene.objects.end(),
                     [&](const SceneObject& o) { return o.id == id; }))
      return id;
  }
}

// Makes `object` the scene's one selected object and appends it.
SceneObject append_selected(ObjectScene& scene, SceneObject object) {
  for (auto& o : scene.objects) o.selected = false;
  object.selected = true;
  scene.selected_instance_id = object.id;
  scene.objects.push_back(std::move(object));
  return scene.objects.back();
}

}  // namespace

ObjectTransform sanitize_object_transform(const ObjectTransform& t) {
  ObjectTransform out;
  out.position_m = {bounded(t.position_m[0], 0.0f, -50.0f, 50.0f),
                    bounded(t.position_m[1], 1.4f, -10.0f, 20.0f),
                    bounded(t.position_m[2], -2.0f, -50.0f, 50.0f)};
  for (std::size_t i = 0; i < 3; ++i) out.rotation_degrees[i] = wrapped_angle(t.rotation_degrees[i]);
  out.scale = bounded(t.scale, 0.5f, 0.01f, 100.0f);
  return out;
}

std::optional<SceneObject> apply_object_transform(std::vector<SceneObject>& objects, const Uuid& id,
                                                  const ObjectTransform& transform) {
  SceneObject* object = find_object(objects, id);
  if (object == nullptr) return std::nullopt;
  object->transform = sanitize_object_transform(transform);
  return *object;
}

std::vector<SceneObject> visible_scene_objects(const std::vector<SceneObject>& objects) {
  std::vector<SceneObject> out;
  for (const auto& o : objects)
    if (o.visible) out.push_back(o);
  return out;
}

SceneObject add_model_object(ObjectScene& scene, std::optional<std::string> title, ModelMetadata metadata,
                             std::shared_ptr<const ImportedModel> model) {
  SceneObject object;
  object.id = fresh_id(scene);
  object.title = title ? std::move(*title) : metadata.source_name;
  object.color = model ? model->material.base_color_factor : Rgba{1.0f, 1.0f, 1.0f, 1.0f};
  object.asset = std::move(metadata);
  object.model = std::move(model);
  object.transform = kDefaultObjectTransform;
  object.visible = true;
  return append_selected(scene, std::move(object));
}

SceneObject add_primitive_cube(ObjectScene& scene, std::optional<std::string> title) {
  SceneObject object;
  object.id = fresh_id(scene);
  object.title = title ? std::move(*title) : std::string("Primitive Cube");
  object.asset.kind = "primitive_cube";
  object.asset.source_name = "local test asset";
  object.asset.creator = "Ostrel Runtime";
  object.asset.vertex_count = 8;
  object.asset.triangle_count = 12;
  object.color = kPrimitiveCubeColor;
  object.transform = kDefaultObjectTransform;
  object.visible = true;
  return append_selected(scene, std::move(object));
}

std::optional<SceneObject> select_scene_object(ObjectScene& scene, const Uuid& id) {
  // An id of no object leaves flags and selection as they were: the caller answers "object not
  // found", and a refused request must not have changed the scene.
  if (find_object(scene.objects, id) == nullptr) return std::nullopt;
  SceneObject* chosen = nullptr;
  for (auto& o : scene.objects) {
    o.selected = o.id == id;
    if (o.selected && chosen == nullptr) chosen = &o;
  }
  scene.selected_instance_id = id;
  return *chosen;
}

std::optional<SceneObject> set_scene_object_visible(ObjectScene& scene, const Uuid& id, bool visible) {
  SceneObject* object = find_object(scene.objects, id);
  if (object == nullptr) return std::nullopt;
  object->visible = visible;
  return *object;
}

std::optional<SceneObject> duplicate_scene_object(ObjectScene& scene, const Uuid& id) {
  const SceneObject* source = find_object(scene.objects, id);
  if (source == nullptr) return std::nullopt;
  SceneObject copy = *source;
  copy.id = fresh_id(scene);
  copy.title = source->title + " Copy";
  copy.transform.position_m[0] += 0.25f;
  return append_selected(scene, std::move(copy));
}

bool remove_scene_object(ObjectScene& scene, const Uuid& id) {
  const auto before = scene.objects.size();
  std::erase_if(scene.objects, [&](const SceneObject& o) { return o.id == id; });
  if (scene.selected_instance_id == id) {
    if (scene.objects.empty()) {
      scene.selected_instance_id.reset();
    } else {
      scene.selected_instance_id = scene.objects.front().id;
      for (auto& o : scene.objects) o.selected = o.id == scene.selected_instance_id;
    }
  }
  return scene.objects.size() < before;
}

void clear_scene_objects(ObjectScene& scene) {
  scene.objects.clear();
  scene.selected_instance_id.reset();
}

}  // namespace ostrel::model_asset
