// Walking in an environment: the walking rule as a table of steps over small floors and walls,
// and the environment commands through the standalone dispatcher (renderer, scene, projection
// and status push).
#include <cmath>

#include <gtest/gtest.h>

#include "app/environment_walk.h"
#include "support/offscreen_dispatch.h"
#include "support/status_capture.h"

namespace ostrel::app {
namespace {

namespace ma = model_asset;
using renderer::Vec3;
using RC = runtime::RuntimeCommand;

struct Tri {
  Vec3 a, b, c;
};

// A square [x0, x1] x [z0, z1] at height y.
std::vector<Tri> floor_at(float x0, float x1, float z0, float z1, float y) {
  return {{{x0, y, z0}, {x1, y, z0}, {x1, y, z1}}, {{x0, y, z0}, {x1, y, z1}, {x0, y, z1}}};
}
// A 3 m wall in the plane x = at across z in [-10, 10].
std::vector<Tri> wall_at(float at) {
  return {{{at, 0, -10}, {at, 0, 10}, {at, 3, 10}}, {{at, 0, -10}, {at, 3, 10}, {at, 3, -10}}};
}

ma::WalkableEnvironment environment_of(std::vector<std::vector<Tri>> parts) {
  auto model = std::make_shared<ma::ImportedModel>();
  for (const auto& part : parts)
    for (const Tri& t : part)
      for (const Vec3& p : {t.a, t.b, t.c}) {
        model->indices.push_back(static_cast<std::uint32_t>(model->positions.size()));
        model->positions.push_back(p);
      }
  ma::WalkableEnvironment e;
  e.id = Uuid::new_v4();
  e.transform = {{0, 0, 0}, {0, 0, 0}, 1.0f};
  e.model = model;
  return e;
}

TEST(WalkingRule, StepsAcceptedAndRefused) {
  const auto ground = floor_at(-10, 10, -10, 10, 0);
  struct Case {
    const char* what;
    std::vector<std::vector<Tri>> parts;
    Vec3 from;
    float heading, forward, strafe;
    std::optional<Vec3> to;
  };
  const std::vector<Case> cases{
      {"a plain step sideways", {ground}, {0, 1.6f, 0}, 0, 0, 1, Vec3{1, 1.6f, 0}},
      {"forward at heading 0 is -z", {ground}, {0, 1.6f, 0}, 0, 1, 0, Vec3{0, 1.6f, -1}},
      {"forward at heading 90 is -x", {ground}, {0, 1.6f, 0}, 90, 1, 0, Vec3{-1, 1.6f, 0}},
      {"heading 450 is heading 90", {ground}, {0, 1.6f, 0}, 450, 1, 0, Vec3{-1, 1.6f, 0}},
      {"10 m forward is 5", {ground}, {0, 1.6f, 0}, 0, 10, 0, Vec3{0, 1.6f, -5}},
      {"not a number is no step", {ground}, {0, 1.6f, 0}, 0, NAN, 0, Vec3{0, 1.6f, 0}},
      {"0.15 m from the box edge", {ground}, {9, 1.6f, 0}, 0, 0, 0.85f, std::nullopt},
      {"0.3 m from the box edge", {ground}, {9, 1.6f, 0}, 0, 0, 0.7f, Vec3{9.7f, 1.6f, 0}},
      {"a rise of 0.5 m", {ground, floor_at(1, 3, -1, 1, 0.5f)}, {0, 1.6f, 0}, 0, 0, 2, std::nullopt},
      {"a rise of 0.4 m", {ground, floor_at(1, 3, -1, 1, 0.4f)}, {0, 1.6f, 0}, 0, 0, 2, Vec3{2, 2.0f, 0}},
      {"a drop of 1.3 m", {ground, floor_at(-1, 1, -1, 1, 1.3f)}, {0, 2.9f, 0}, 0, 0, 2, std::nullopt},
      {"a drop of 1.1 m", {ground, floor_at(-1, 1, -1, 1, 1.1f)}, {0, 2.7f, 0}, 0, 0, 2, Vec3{2, 1.6f, 0}},
      {"no floor under the target",
       {floor_at(-10, 1, -10, 10, 0), floor_at(4, 10, -10, 10, 0)},
       {0, 1.6f, 0},
       0,
       0,
       2,
       std::nullopt},
      {"no floor under the start",
       {floor_at(1, 10, -10, 10, 0.3f), floor_at(-10, -9, -1, 1, 0)},
       {0, 5, 0},
       0,
       0,
       2,
       Vec3{2, 1.9f, 0}},
      {"a wall across the step", {ground, wall_at(1)}, {0, 1.6f, 0}, 0, 0, 2, std::nullopt},
      {"a wall behind the viewer", {ground, wall_at(-1)}, {0, 1.6f, 0}, 0, 0, 2, Vec3{2, 1.6f, 0}},
  };
  for (const auto& c : cases) {
    const auto geometry = renderer::build_environment_geometry(environment_of(c.parts));
    const auto to = walk_environment_step(geometry, c.from, c.heading, c.forward, c.strafe);
    ASSERT_EQ(to.has_value(), c.to.has_value()) << c.what;
    if (!to) continue;
    for (int a = 0; a < 3; ++a) EXPECT_NEAR((*to)[a], (*c.to)[a], 1e-4f) << c.what << " axis " << a;
  }
  // Without a mesh, or with one whose box is not finite, nothing moves.
  EXPECT_FALSE(walk_environment_step(renderer::build_environment_geometry(ma::WalkableEnvironment{}),
                                     {0, 1.6f, 0}, 0, 1, 0));
  auto empty = environment_of({});
  EXPECT_FALSE(walk_environment_step(renderer::build_environment_geometry(empty), {0, 1.6f, 0}, 0, 1, 0));
}

class EnvironmentCommands : public test::OffscreenDispatchTest {
 protected:
  EnvironmentCommands() : OffscreenDispatchTest(320, 180) {}
  Guarded<ma::ObjectScene> scene() {
    return shared.with_read([](const runtime::SharedState& s) { return s.object_scene; });
  }
  bool projection_visible() {
    return shared.with_read([](const runtime::SharedState& s) { return s.projection_window_visible; });
  }
  // Loads the sample room into the scene as its route does and tells the dispatcher.
  ma::WalkableEnvironment load_sample() {
    auto sample = ma::sample_environment_model();
    auto env = scene().with_write([&](ma::ObjectScene& s) {
      return ma::replace_environment(s, std::nullopt, sample.metadata, std::move(sample.model));
    });
    send(RC::SetEnvironment{runtime::shared_payload(env)});
    return env;
  }
  Vec3 scene_camera() {
    return scene().with_read([](const ma::ObjectScene& s) { return s.environment->camera_position_m; });
  }
};

TEST_F(EnvironmentCommands, SetWalkResetAndLeave) {
  auto status = test::subscribe_status(shared);
  set_projection_window_visible(shared, false);
  show_on_walls(runtime::ShownContent::TestPattern);

  // Without an environment, moves and resets only publish.
  send(RC::MoveInEnvironment{1, 0});
  send(RC::ResetEnvironmentPosition{});
  EXPECT_EQ(test::drain(status), 2u);
  EXPECT_EQ(walk_camera(), (Vec3{0, 1.6f, 0}));

  const auto env = load_sample();
  EXPECT_EQ(shown_mode(), renderer::RenderContentMode::None);
  EXPECT_TRUE(renderer->objects.mesh_cache().contains(env.model->id));
  EXPECT_TRUE(projection_visible());
  EXPECT_EQ(test::drain(status), 1u);

  // The room is 32 m across at scale 8: a metre's step is taken, the scene hears of it.
  send(RC::MoveInEnvironment{1, -0.25f});
  EXPECT_NEAR(walk_camera()[0], -0.25f, 1e-5f);
  EXPECT_NEAR(walk_camera()[2], -1.0f, 1e-5f);
  EXPECT_EQ(scene_camera(), walk_camera());
  EXPECT_EQ(test::drain(status), 1u);
  // Past the room's edge: refused, and still published with the position unchanged.
  const Vec3 before = walk_camera();
  for (int i = 0; i < 4; ++i) send(RC::MoveInEnvironment{5, 0});
  EXPECT_GT(walk_camera()[2], -16.0f + 0.22f);
  send(RC::MoveInEnvironment{5, 0});
  const Vec3 stopped = walk_camera();
  send(RC::MoveInEnvironment{5, 0});
  EXPECT_EQ(walk_camera(), stopped);
  EXPECT_NE(stopped, before);
  EXPECT_EQ(test::drain(status), 6u);

  send(RC::ResetEnvironmentPosition{});
  EXPECT_EQ(walk_camera(), env.start_position_m);
  EXPECT_EQ(scene_camera(), env.start_position_m);

  // Leaving with nothing else shown hides the projection.
  send(RC::SetEnvironment{});
  EXPECT_FALSE(renderer->walkable_environment);
  EXPECT_FALSE(projection_visible());
}

TEST_F(EnvironmentCommands, LeavingAnEnvironmentOverAPictureKeepsItShowing) {
  (void)load_sample();
  ASSERT_TRUE(projection_visible());
  show_on_walls(runtime::ShownContent::Picture);
  send(RC::SetEnvironment{});
  EXPECT_TRUE(projection_visible());
}

}  // namespace
}  // namespace ostrel::app
