// The object scene store: transform limits, the one-selection rule through add, select,
// duplicate and remove, visibility, clearing, and the shared meshes of copies.
#include <cmath>
#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "model_asset/model_asset.h"

namespace ostrel::model_asset {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

struct SanitiseCase {
  const char* name;
  ObjectTransform in;
  ObjectTransform out;
};

TEST(ObjectTransformLimits, EachComponentTakesItsDefaultOrBound) {
  const SanitiseCase cases[] = {
      {"non-finite position takes the defaults",
       {{kNan, kInf, -kInf}, {0, 0, 0}, 1},
       {{0, 1.4f, -2}, {0, 0, 0}, 1}},
      {"position clamped, y asymmetric", {{100, -100, -100}, {0, 0, 0}, 1}, {{50, -10, -50}, {0, 0, 0}, 1}},
      {"y upper bound is 20", {{-100, 100, 100}, {0, 0, 0}, 1}, {{-50, 20, 50}, {0, 0, 0}, 1}},
      {"scale 0 rises to the minimum", {{0, 0, 0}, {0, 0, 0}, 0}, {{0, 0, 0}, {0, 0, 0}, 0.01f}},
      {"scale 1000 falls to the maximum", {{0, 0, 0}, {0, 0, 0}, 1000}, {{0, 0, 0}, {0, 0, 0}, 100}},
      {"scale NaN is the default", {{0, 0, 0}, {0, 0, 0}, kNan}, {{0, 0, 0}, {0, 0, 0}, 0.5f}},
      {"scale infinity is the default, not the bound",
       {{0, 0, 0}, {0, 0, 0}, kInf},
       {{0, 0, 0}, {0, 0, 0}, 0.5f}},
      {"angles wrap into [0, 360)", {{0, 0, 0}, {-90, 725, 360}, 1}, {{0, 0, 0}, {270, 5, 0}, 1}},
      {"non-finite angles are 0", {{0, 0, 0}, {kNan, kInf, -kInf}, 1}, {{0, 0, 0}, {0, 0, 0}, 1}},
      {"a tiny negative angle rounds to 360",
       {{0, 0, 0}, {-0.00001f, 450, -720.5f}, 1},
       {{0, 0, 0}, {360, 90, 359.5f}, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_object_transform(c.in), c.out) << c.name;
  }
  // -360 keeps the sign of the dividend: negative zero.
  const float wrapped = sanitize_object_transform({{0, 0, 0}, {-360, 0, 0}, 1}).rotation_degrees[0];
  EXPECT_EQ(wrapped, 0.0f);
  EXPECT_TRUE(std::signbit(wrapped));
}

TEST(ObjectScene, ApplyTransformWritesTheSanitisedValueIntoTheObjectOnly) {
  ObjectScene scene;
  const auto a = add_primitive_cube(scene, "A");
  const auto b = add_primitive_cube(scene, "B");
  const auto updated = apply_object_transform(scene.objects, a.id, {{kInf, 100, 3}, {-90, 0, 450}, 2});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->transform, (ObjectTransform{{0, 20, 3}, {270, 0, 90}, 2}));
  EXPECT_EQ(scene.objects[0].transform, updated->transform);
  EXPECT_EQ(scene.objects[0].title, "A");
  EXPECT_FALSE(scene.objects[0].selected);
  EXPECT_EQ(scene.objects[1].transform, kDefaultObjectTransform);
  EXPECT_FALSE(apply_object_transform(scene.objects, Uuid::new_v4(), {}));
  EXPECT_EQ(scene.selected_instance_id, b.id);
}

TEST(ObjectScene, TheCubeHasItsFixedContent) {
  ObjectScene scene;
  const auto cube = add_primitive_cube(scene, std::nullopt);
  EXPECT_EQ(cube.title, "Primitive Cube");
  EXPECT_EQ(cube.asset.kind, "primitive_cube");
  EXPECT_EQ(cube.asset.source_name, "local test asset");
  EXPECT_EQ(cube.asset.creator, "Ostrel Runtime");
  EXPECT_FALSE(cube.asset.license || cube.asset.source_uid || cube.asset.source_url);
  EXPECT_EQ(cube.asset.vertex_count, 8u);
  EXPECT_EQ(cube.asset.triangle_count, 12u);
  EXPECT_TRUE(cube.asset.diagnostics.empty());
  EXPECT_EQ(cube.color, kPrimitiveCubeColor);
  EXPECT_EQ(cube.model, nullptr);
  EXPECT_TRUE(cube.visible && cube.selected);
  EXPECT_EQ(cube.transform, kDefaultObjectTransform);
  // A random version 4 id.
  EXPECT_EQ(cube.id.bytes[6] >> 4, 4);
  EXPECT_EQ(cube.id.bytes[8] & 0xc0, 0x80);
  EXPECT_EQ(add_primitive_cube(scene, "").title, "");
}

TEST(ObjectScene, AddingSelectsTheNewObjectOnly) {
  ObjectScene scene;
  const auto a = add_primitive_cube(scene, "A");
  const auto b = add_primitive_cube(scene, "B");
  ASSERT_TRUE(select_scene_object(scene, b.id));
  auto model = std::make_shared<ImportedModel>();
  model->material.base_color_factor = {0.2f, 0.4f, 0.6f, 0.8f};
  ModelMetadata metadata;
  metadata.kind = "local_gltf";
  metadata.source_name = "chair.glb";
  const auto c = add_model_object(scene, std::nullopt, metadata, model);
  EXPECT_EQ(c.title, "chair.glb");
  EXPECT_EQ(c.color, model->material.base_color_factor);
  EXPECT_EQ(c.model, model);
  EXPECT_EQ(scene.selected_instance_id, c.id);
  ASSERT_EQ(scene.objects.size(), 3u);
  EXPECT_FALSE(scene.objects[0].selected || scene.objects[1].selected);
  EXPECT_TRUE(scene.objects[2].selected);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(add_model_object(scene, "", metadata, model).title, "");
}

TEST(ObjectScene, SelectingAnUnknownIdChangesNothing) {
  ObjectScene scene;
  const auto a = add_primitive_cube(scene, "A");
  add_primitive_cube(scene, "B");
  ASSERT_TRUE(select_scene_object(scene, a.id));
  EXPECT_FALSE(select_scene_object(scene, Uuid::new_v4()));
  EXPECT_EQ(scene.selected_instance_id, a.id);
  EXPECT_TRUE(scene.objects[0].selected);
  EXPECT_FALSE(scene.objects[1].selected);
}

TEST(ObjectScene, HidingTheSelectedObjectKeepsItSelectedAndOutOfTheVisibleList) {
  ObjectScene scene;
  const auto a = add_primitive_cube(scene, "A");
  const auto b = add_primitive_cube(scene, "B");
  const auto hidden = set_scene_object_visible(scene, b.id, false);
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->visible);
  EXPECT_TRUE(hidden->selected);
  EXPECT_EQ(scene.selected_instance_id, b.id);
  const auto visible = visible_scene_objects(scene.objects);
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0].id, a.id);
  ASSERT_TRUE(set_scene_object_visible(scene, a.id, false));
  EXPECT_TRUE(visible_scene_objects(scene.objects).empty());
  EXPECT_FALSE(set_scene_object_visible(scene, Uuid::new_v4(), true));
}

TEST(ObjectScene, DuplicateIsASelectedCopyBesideItsSourceSharingTheMesh) {
  ObjectScene scene;
  auto model = std::make_shared<ImportedModel>();
  const auto chair = add_model_object(scene, "Chair", {}, model);
  ASSERT_TRUE(apply_object_transform(scene.objects, chair.id, {{50, 1, -3}, {10, 20, 30}, 2}));
  ASSERT_TRUE(set_scene_object_visible(scene, chair.id, false));
  const auto copy = duplicate_scene_object(scene, chair.id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->title, "Chair Copy");
  EXPECT_NE(copy->id, chair.id);
  // The shifted x is not clamped until the transform is next written.
  EXPECT_EQ(copy->transform, (ObjectTransform{{50.25f, 1, -3}, {10, 20, 30}, 2}));
  EXPECT_FALSE(copy->visible);
  EXPECT_TRUE(copy->selected);
  EXPECT_EQ(copy->model, model);
  EXPECT_EQ(model.use_count(), 5);  // the test, both scene objects and the two returned copies
  EXPECT_EQ(scene.selected_instance_id, copy->id);
  EXPECT_FALSE(scene.objects[0].selected);
  EXPECT_FALSE(duplicate_scene_object(scene, Uuid::new_v4()));
  EXPECT_EQ(scene.objects.size(), 2u);
}

TEST(ObjectScene, RemovingMovesTheSelectionOnlyWhenTheSelectedObjectGoes) {
  ObjectScene scene;
  const auto a = add_primitive_cube(scene, "A");
  const auto b = add_primitive_cube(scene, "B");
  const auto c = add_primitive_cube(scene, "C");
  ASSERT_TRUE(select_scene_object(scene, b.id));
  EXPECT_TRUE(remove_scene_object(scene, b.id));
  ASSERT_EQ(scene.objects.size(), 2u);
  EXPECT_EQ(scene.objects[0].id, a.id);
  EXPECT_EQ(scene.objects[1].id, c.id);
  EXPECT_EQ(scene.selected_instance_id, a.id);
  EXPECT_TRUE(scene.objects[0].selected);
  EXPECT_FALSE(scene.objects[1].selected);

  EXPECT_TRUE(remove_scene_object(scene, c.id));
  EXPECT_EQ(scene.selected_instance_id, a.id);
  EXPECT_FALSE(remove_scene_object(scene, c.id));
  EXPECT_TRUE(remove_scene_object(scene, a.id));
  EXPECT_FALSE(scene.selected_instance_id);
}

TEST(ObjectScene, ClearingKeepsTheEnvironment) {
  ObjectScene scene;
  add_primitive_cube(scene, std::nullopt);
  scene.environment = WalkableEnvironment{};
  scene.environment->title = "Room";
  clear_scene_objects(scene);
  EXPECT_TRUE(scene.objects.empty());
  EXPECT_FALSE(scene.selected_instance_id);
  ASSERT_TRUE(scene.environment);
  EXPECT_EQ(scene.environment->title, "Room");
}

TEST(ModelRecords, DefaultsAndDeepCopies) {
  const ModelMaterial m;
  EXPECT_EQ(m.base_color_factor, (Rgba{1, 1, 1, 1}));
  EXPECT_EQ(m.metallic_factor, 0.0f);
  EXPECT_EQ(m.roughness_factor, 0.55f);
  EXPECT_EQ(m.alpha_cutoff, 0.5f);
  EXPECT_FALSE(m.double_sided);
  EXPECT_EQ(m.alpha_mode, AlphaMode::Opaque);
  ModelMaterial textured;
  textured.base_color_texture = MaterialTexture{{1, 2, 3, 4}, 1, 1};
  auto copy = clone_model_material(textured);
  EXPECT_EQ(copy, textured);
  EXPECT_NE(copy.base_color_texture->rgba.data(), textured.base_color_texture->rgba.data());
  EXPECT_NE(ImportedModel{}.id, ImportedModel{}.id);  // each made model has its own id
}

}  // namespace
}  // namespace ostrel::model_asset
