// The environment slot (the sample room, its load and the viewer's move) and the arithmetic of
// object touches on the scene itself.
#include <cmath>

#include <gtest/gtest.h>

#include "model_asset/model_asset.h"

namespace ostrel::model_asset {
namespace {

TEST(SampleEnvironment, IsTheOpenBoxWithItsMetadata) {
  const ModelImport sample = sample_environment_model();
  const ImportedModel& m = sample.model;
  ASSERT_EQ(m.positions.size(), 20u);
  EXPECT_EQ(m.positions[6], (Vec3{2.0f, 2.2f, -2.0f}));
  EXPECT_EQ(m.positions[13], (Vec3{-2.0f, 0.0f, 2.0f}));
  EXPECT_EQ(m.indices,
            (std::vector<std::uint32_t>{0, 1,  2,  0,  2,  3,  4,  6,  5,  4,  7,  6,  8,  9,  10,
                                        8, 10, 11, 12, 13, 14, 12, 14, 15, 16, 18, 17, 16, 19, 18}));
  for (const auto& n : m.normals) EXPECT_EQ(n, (Vec3{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(m.uvs.size(), 20u);
  EXPECT_EQ(m.tangents[19], (std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_TRUE(m.material_ranges.empty());
  EXPECT_EQ(m.material, ModelMaterial{});
  EXPECT_EQ(sample.metadata.kind, "sample_environment");
  EXPECT_EQ(sample.metadata.source_uid, "sample-environment");
  EXPECT_FALSE(sample.metadata.license);
  EXPECT_EQ(sample.metadata.diagnostics,
            (std::vector<std::string>{"Deterministic local environment for runtime smoke testing"}));
  // Every load makes a new mesh.
  EXPECT_NE(sample_environment_model().model.id, m.id);
}

TEST(EnvironmentSlot, ReplaceKeepsObjectsAndMoveNeedsAnEnvironment) {
  ObjectScene scene;
  EXPECT_FALSE(move_environment_camera(scene, {1.0f, 2.0f, 3.0f}));
  EXPECT_FALSE(scene.environment);
  add_primitive_cube(scene, std::nullopt);
  ModelImport sample = sample_environment_model();
  const auto env = replace_environment(scene, std::nullopt, sample.metadata, std::move(sample.model));
  EXPECT_EQ(env.title, "Sample walkable room");  // the source name without a title
  EXPECT_EQ(env.transform.scale, 8.0f);
  EXPECT_EQ(env.start_position_m, (Vec3{0.0f, 1.6f, 0.0f}));
  EXPECT_EQ(scene.objects.size(), 1u);
  EXPECT_EQ(scene.environment->model, env.model);
  const auto moved = move_environment_camera(scene, {1.0f, 99.0f, -3.0f});  // taken as given
  ASSERT_TRUE(moved);
  EXPECT_EQ(scene.environment->camera_position_m, (Vec3{1.0f, 99.0f, -3.0f}));
  EXPECT_EQ(scene.environment->start_position_m, (Vec3{0.0f, 1.6f, 0.0f}));
}

struct TouchScene : ::testing::Test {
  ObjectScene scene;
  ObjectTouchMap touches;
  Uuid cube = add_primitive_cube(scene, std::nullopt).id;
  const ObjectTransform& transform() { return scene.objects[0].transform; }
  void drag(std::uint64_t id, double x, double y, Vec3 right = {1.0f, 0.0f, 0.0f}) {
    ASSERT_TRUE(drag_object_by_touch(touches, id, x, y, right, scene.objects));
  }
};

TEST_F(TouchScene, OneFingerMovesAlongTheRightVectorAndUp) {
  const Vec3 start = transform().position_m;
  (void)begin_object_touch(touches, 1, cube, 100.0, 100.0, scene);
  drag(1, 200.0, 100.0);
  EXPECT_NEAR(transform().position_m[0], start[0] + 0.6f, 1e-5f);
  drag(1, 200.0, 0.0);
  EXPECT_NEAR(transform().position_m[1], start[1] + 0.6f, 1e-5f);
  // Heading 90 degrees: right is (cos 90, 0, -sin 90).
  const float h = 90.0f * 0.017453292f;
  drag(1, 300.0, 0.0, {std::cos(h), 0.0f, -std::sin(h)});
  EXPECT_NEAR(transform().position_m[2], start[2] - 0.6f, 1e-4f);
  // A right vector of no length counts as +x.
  const float x = transform().position_m[0];
  drag(1, 400.0, 0.0, {0.0f, 0.0f, 0.0f});
  EXPECT_NEAR(transform().position_m[0], x + 0.6f, 1e-5f);
  // The position limits hold: y stops at 20.
  drag(1, 400.0, -10000.0);
  EXPECT_EQ(transform().position_m[1], 20.0f);
}

TEST_F(TouchScene, TwoFingersPinchWithinTheStepBoundsAndTwistTheSmallWay) {
  struct Case {
    std::array<double, 2> first, second, moved;  // finger 1, finger 2, finger 2 moved to
    float scale_factor;
    float yaw_change;
  };
  const std::vector<Case> cases{
      {{100, 100}, {200, 100}, {300, 100}, 1.35f, 0.0f},  // distance doubled
      {{100, 100}, {200, 100}, {150, 100}, 0.75f, 0.0f},  // halved
      {{100, 100}, {105, 100}, {110, 100}, 1.0f, 0.0f},   // 5 to 10 px: both count as 12
      {{100, 100}, {0, 101}, {0, 99}, 1.0f, 1.146f},      // across atan2's +-180 line
  };
  for (const auto& c : cases) {
    ObjectScene s;
    ObjectTouchMap t;
    const Uuid id = add_primitive_cube(s, std::nullopt).id;
    (void)begin_object_touch(t, 1, id, c.first[0], c.first[1], s);
    (void)begin_object_touch(t, 2, id, c.second[0], c.second[1], s);
    const ObjectTransform before = s.objects[0].transform;
    ASSERT_TRUE(drag_object_by_touch(t, 2, c.moved[0], c.moved[1], {1.0f, 0.0f, 0.0f}, s.objects));
    const ObjectTransform& after = s.objects[0].transform;
    EXPECT_NEAR(after.scale, before.scale * c.scale_factor, 1e-5f) << c.moved[0];
    float turn = after.rotation_degrees[0] - before.rotation_degrees[0];
    if (turn > 180.0f) turn -= 360.0f;
    if (turn < -180.0f) turn += 360.0f;
    EXPECT_NEAR(std::abs(turn), c.yaw_change, 0.01f) << c.moved[0];
    // Half the one-finger move.
    EXPECT_NEAR(after.position_m[0] - before.position_m[0],
                0.003f * static_cast<float>(c.moved[0] - c.second[0]), 1e-4f);
  }
}

TEST_F(TouchScene, FingersOnTwoObjectsDragEachAloneAndADeletedObjectEndsTheDrag) {
  const Uuid other = add_primitive_cube(scene, std::nullopt).id;
  (void)begin_object_touch(touches, 1, other, 10.0, 10.0, scene);
  (void)begin_object_touch(touches, 2, cube, 50.0, 50.0, scene);
  EXPECT_EQ(scene.selected_instance_id, cube);  // the one touched last
  const Vec3 start = transform().position_m;
  drag(2, 150.0, 50.0);
  EXPECT_NEAR(transform().position_m[0], start[0] + 0.6f, 1e-5f);  // one-finger rule
  ASSERT_TRUE(remove_scene_object(scene, cube));
  EXPECT_FALSE(drag_object_by_touch(touches, 2, 250.0, 50.0, {1.0f, 0.0f, 0.0f}, scene.objects));
  EXPECT_FALSE(drag_object_by_touch(touches, 9, 250.0, 50.0, {1.0f, 0.0f, 0.0f}, scene.objects));
}

TEST_F(TouchScene, PinchingBelowTheScaleFloorStopsThere) {
  (void)begin_object_touch(touches, 1, cube, 0.0, 0.0, scene);
  (void)begin_object_touch(touches, 2, cube, 1000.0, 0.0, scene);
  for (int i = 0; i < 40; ++i) drag(2, 1000.0 * std::pow(0.75, i + 1), 0.0);
  EXPECT_EQ(transform().scale, 0.01f);
}

}  // namespace
}  // namespace ostrel::model_asset
