// 3D objects: the model records every import ends in (source description and shared mesh), the
// object scene of placed objects with its selection and walkable-environment slot, the
// operations that edit it within its limits, and the object state document every object
// endpoint answers with.
//
// The scene lives in memory only, behind a lock of its own that its holder provides (the
// shared state's `Guarded<ObjectScene>`): the control server thread edits it for the object
// endpoints, the loop thread for touches and environment walking. Every operation here expects
// the caller to hold that lock (write, except `visible_scene_objects` and `objects_state`).
// Nothing here talks to the renderer or the command channel.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/uuid.h"

namespace ostrel::model_asset {

using Vec3 = std::array<float, 3>;
using Rgba = std::array<float, 4>;

// ---- Model records --------------------------------------------------------------------------

// Where a model came from.
struct ModelMetadata {
  std::string kind;         // "primitive_cube", "local_gltf", "local_obj", "sketchfab", ...
  std::string source_name;  // file name for imports, "local test asset" for the cube
  std::optional<std::string> creator;
  std::optional<std::string> license;
  std::optional<std::string> source_uid;
  std::optional<std::string> source_url;
  std::uint64_t vertex_count = 0;
  std::uint64_t triangle_count = 0;
  std::vector<std::string> diagnostics;  // notes gathered while importing, in order
  bool operator==(const ModelMetadata&) const = default;
};

// One decoded texture: width x height RGBA8 pixels, rows in image order (top first).
struct MaterialTexture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  bool operator==(const MaterialTexture&) const = default;
};

// The glTF alpha modes.
enum class AlphaMode : std::uint8_t { Opaque = 0, Mask = 1, Blend = 2 };

struct ModelMaterial {
  std::optional<MaterialTexture> base_color_texture;
  std::optional<MaterialTexture> normal_texture;
  std::optional<MaterialTexture> metallic_roughness_texture;  // g = roughness, b = metallic
  Rgba base_color_factor{1.0f, 1.0f, 1.0f, 1.0f};
  float metallic_factor = 0.0f;
  float roughness_factor = 0.55f;
  float alpha_cutoff = 0.5f;  // threshold for AlphaMode::Mask
  bool double_sided = false;
  AlphaMode alpha_mode = AlphaMode::Opaque;
  bool operator==(const ModelMaterial&) const = default;
};

// The indices [first_index, first_index + index_count) drawn with one material.
struct MaterialRange {
  ModelMaterial material;
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  bool operator==(const MaterialRange&) const = default;
};

// A normalised mesh with its materials. Immutable once made and shared read-only by every holder
// (objects, their copies, the environment, commands, the renderer); freed with its last holder.
// The four vertex lists have one entry per vertex; `indices` is a triangle list.
struct ImportedModel {
  std::vector<Vec3> positions;
  std::vector<Vec3> normals;  // unit length
  std::vector<std::array<float, 2>> uvs;
  std::vector<std::array<float, 4>> tangents;  // xyz unit tangent, w handedness
  std::vector<std::uint32_t> indices;
  std::vector<MaterialRange> material_ranges;  // in primitive order; may be empty
  ModelMaterial material;                      // the model-level (fallback) material
  Uuid id = Uuid::new_v4();                    // fresh per made model; the renderer's cache key
};

// What every model import yields.
struct ModelImport {
  ModelMetadata metadata;
  ImportedModel model;
};

// Deep copies (texts and lists; texture bytes included for the material).
ModelMetadata clone_model_metadata(const ModelMetadata& metadata);
ModelMaterial clone_model_material(const ModelMaterial& material);

// ---- The object scene -----------------------------------------------------------------------

// Where an object stands: metres in the room's frame (y up), degrees (yaw, pitch, roll) and a
// uniform scale of the normalised mesh.
struct ObjectTransform {
  Vec3 position_m{0.0f, 1.4f, -2.0f};
  Vec3 rotation_degrees{0.0f, 0.0f, 0.0f};
  float scale = 0.5f;
  bool operator==(const ObjectTransform&) const = default;
};
// Position (0, 1.4, -2), no rotation, scale 0.5: every new object's, and what a reset restores.
inline constexpr ObjectTransform kDefaultObjectTransform{};

// The display colour of the built-in cube.
inline constexpr Rgba kPrimitiveCubeColor{0.1f, 0.85f, 1.0f, 0.92f};

// One placed object.
struct SceneObject {
  Uuid id;
  std::string title;
  bool visible = true;
  bool selected = false;  // at most one object of a scene has it
  ObjectTransform transform;
  Rgba color{1.0f, 1.0f, 1.0f, 1.0f};
  ModelMetadata asset;
  std::shared_ptr<const ImportedModel> model;  // none for the built-in cube
};

// The large model the viewer stands and walks in.
struct WalkableEnvironment {
  Uuid id;
  std::string title;
  bool visible = true;
  ObjectTransform transform{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 8.0f};  // not sanitised
  ModelMetadata asset;
  Vec3 camera_position_m{0.0f, 1.6f, 0.0f};  // the viewer's current position, metres
  Vec3 start_position_m{0.0f, 1.6f, 0.0f};   // where a reset puts the viewer, metres
  std::shared_ptr<const ImportedModel> model;
};

struct ObjectScene {
  std::vector<SceneObject> objects;  // in order of insertion
  std::optional<WalkableEnvironment> environment;
  std::optional<Uuid> selected_instance_id;
};

// Reported with every state document; not stored in the scene. Callers that add objects check
// the count against kMaxInstances first: the store itself does not.
struct ObjectSceneLimits {
  std::uint64_t max_instances_v1 = 16;
  float min_scale = 0.01f;
  float max_scale = 100.0f;
};
inline constexpr std::uint64_t kMaxInstances = 16;

// Non-finite components take their default, then each is bounded: x and z to [-50, 50], y to
// [-10, 20], angles into [0, 360) (a tiny negative angle can round to exactly 360), scale to
// [0.01, 100].
ObjectTransform sanitize_object_transform(const ObjectTransform& transform);

// Writes the sanitised transform into the first object with the id; a copy of it, or none.
std::optional<SceneObject> apply_object_transform(std::vector<SceneObject>& objects, const Uuid& id,
                                                  const ObjectTransform& transform);
// Copies of the visible objects in scene order (read access is enough).
std::vector<SceneObject> visible_scene_objects(const std::vector<SceneObject>& objects);
// Appends a selected imported model at the default transform, titled `title` or else the
// metadata's source name, coloured by its material's base colour factor.
SceneObject add_model_object(ObjectScene& scene, std::optional<std::string> title, ModelMetadata metadata,
                             std::shared_ptr<const ImportedModel> model);
// Appends the selected built-in cube, titled `title` or else "Primitive Cube".
SceneObject add_primitive_cube(ObjectScene& scene, std::optional<std::string> title);
// Selects exactly the object with the id. An id no object has changes nothing and gives none.
std::optional<SceneObject> select_scene_object(ObjectScene& scene, const Uuid& id);
// Shows or hides the first object with the id; the selection is not touched.
std::optional<SceneObject> set_scene_object_visible(ObjectScene& scene, const Uuid& id, bool visible);
// Appends a selected copy titled "{title} Copy" at x + 0.25 (not clamped), sharing the mesh.
std::optional<SceneObject> duplicate_scene_object(ObjectScene& scene, const Uuid& id);
// Removes the object; a removed selection moves to the first remaining object, or is cleared.
bool remove_scene_object(ObjectScene& scene, const Uuid& id);
// Drops every object and the selection; the environment stays.
void clear_scene_objects(ObjectScene& scene);

// ---- Walkable environments --------------------------------------------------------------------

// Fills the scene's environment slot with a new environment (a fresh id, titled `title` or else
// the metadata's source name, at scale 8 with the viewer at (0, 1.6, 0)), dropping any earlier
// one; the placed objects stay. Returns a copy that shares the mesh.
WalkableEnvironment replace_environment(ObjectScene& scene, std::optional<std::string> title,
                                        ModelMetadata metadata, ImportedModel model);
// Puts the environment's viewer at `position` (metres, taken as given); a copy of the
// environment, or none when no environment is loaded.
std::optional<WalkableEnvironment> move_environment_camera(ObjectScene& scene, const Vec3& position);

// The built-in sample room: an open box 4 m wide and deep, 2.2 m high (before the environment's
// scale), floor and four walls, twenty vertices and ten triangles, made anew on every call.
inline constexpr std::string_view kSampleEnvironmentTitle = "Sample walkable room";
ModelImport sample_environment_model();

// ---- Object touch ------------------------------------------------------------------------------

// A finger that landed on an object, for as long as it stays down.
struct ObjectTouch {
  Uuid object_id;
  std::array<double, 2> last_position{0.0, 0.0};  // window pixels, y down
};
// Touch id (the windowing system's id of one finger) -> its object touch. Owned by the loop.
using ObjectTouchMap = std::unordered_map<std::uint64_t, ObjectTouch>;

inline constexpr float kTouchMoveGainMPerPx = 0.006f;
inline constexpr float kTwoFingerMoveFactor = 0.5f;
inline constexpr float kPinchDistanceFloorPx = 12.0f;
inline constexpr float kPinchStepMin = 0.75f;
inline constexpr float kPinchStepMax = 1.35f;

// Records (or replaces) the finger's entry at (x, y) on the object, selects the object and
// returns the visible objects, whose flags show the new selection.
std::vector<SceneObject> begin_object_touch(ObjectTouchMap& touches, std::uint64_t touch_id,
                                            const Uuid& object_id, double x, double y, ObjectScene& scene);
// Moves the finger's object to follow it to (x, y): one finger drags it along `right` (the view's
// horizontal right-hand direction) and up; two or more on the same object move it half as far,
// twist it about the vertical axis and pinch its scale. The visible objects after the move, or
// none when the finger has no entry or its object is gone.
std::optional<std::vector<SceneObject>> drag_object_by_touch(ObjectTouchMap& touches, std::uint64_t touch_id,
                                                             double x, double y, const Vec3& right,
                                                             std::vector<SceneObject>& objects);

// ---- The object state document -----------------------------------------------------------------

// A snapshot of the scene owned by the answer; copies share the meshes.
struct ObjectSceneState {
  std::vector<SceneObject> instances;  // all objects, visible or not, in scene order
  std::optional<Uuid> selected_instance_id;
  std::optional<WalkableEnvironment> environment;
  ObjectSceneLimits limits;
};

// Called with the scene's lock held (read or write).
ObjectSceneState objects_state(const ObjectScene& scene);
// The document as compact JSON in declared member order; 32-bit floats in their shortest form,
// absent optional asset members left out.
std::string serialize_objects_state(const ObjectSceneState& state);
std::string serialize_object_transform(const ObjectTransform& transform);
std::string serialize_model_metadata(const ModelMetadata& metadata);

}  // namespace ostrel::model_asset
