// SyncObjects through the standalone dispatcher on the offscreen renderer: the renderer's list,
// the projection shown for objects and hidden after them only when nothing else is on it, the
// status push, and the module unload with objects in the scene.
#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "renderer/renderer.h"
#include "scenes/scenes.h"
#include "support/log_capture.h"
#include "support/offscreen_dispatch.h"
#include "support/status_capture.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using RC = RuntimeCommand;
namespace ma = model_asset;

class ObjectsDispatch : public test::OffscreenDispatchTest {
 protected:
  ObjectsDispatch() : OffscreenDispatchTest(480, 270) {}
  bool projection_visible() {
    return shared.with_read([](const SharedState& s) { return s.projection_window_visible; });
  }
  Guarded<ma::ObjectScene> scene() {
    return shared.with_read([](const SharedState& s) { return s.object_scene; });
  }
  // Adds a cube to the scene as the spawn route does and sends the visible list.
  void spawn() {
    const auto visible = scene().with_write([](ma::ObjectScene& s) {
      ma::add_primitive_cube(s, std::nullopt);
      return ma::visible_scene_objects(s.objects);
    });
    send(RC::SyncObjects{runtime::shared_payload(visible)});
  }
};

TEST_F(ObjectsDispatch, ObjectsShowTheProjectionAndTheirEndHidesItOnlyWhenNothingElseIsOnIt) {
  auto status = test::subscribe_status(shared);
  // The projection starts hidden, as the window loop leaves it once the renderer is ready.
  set_projection_window_visible(shared, false);
  spawn();
  EXPECT_EQ(renderer->objects.objects().size(), 1u);
  EXPECT_TRUE(projection_visible());
  EXPECT_EQ(test::drain(status), 1u);

  // Cleared with nothing else shown: hidden.
  send(RC::SyncObjects{});
  EXPECT_TRUE(renderer->objects.objects().empty());
  EXPECT_FALSE(projection_visible());

  // Cleared over a picture: the picture keeps showing.
  spawn();
  ASSERT_TRUE(projection_visible());
  show_on_walls(runtime::ShownContent::Picture);
  send(RC::SyncObjects{});
  EXPECT_TRUE(projection_visible());
  // Over a current library item or a live scene as well.
  show_on_walls(runtime::ShownContent::None);
  shared.with_write([](SharedState& s) { s.current_content = content::ContentItem{}; });
  send(RC::SyncObjects{});
  EXPECT_TRUE(projection_visible());
  shared.with_write([](SharedState& s) {
    s.current_content.reset();
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) { l = scenes::LiveSceneInfo{}; });
  });
  send(RC::SyncObjects{});
  EXPECT_TRUE(projection_visible());
  shared.with_write([](SharedState& s) {
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) { l.reset(); });
  });
  send(RC::SyncObjects{});
  EXPECT_FALSE(projection_visible());
}

TEST_F(ObjectsDispatch, UnloadingCountsTheObjectsThenEmptiesSceneAndRenderer) {
  auto model = std::make_shared<ma::ImportedModel>();
  model->positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  model->indices = {0, 1, 2};
  const auto visible = scene().with_write([&](ma::ObjectScene& s) {
    ma::add_primitive_cube(s, std::nullopt);
    ma::add_model_object(s, "tri", {}, model);
    s.environment = ma::WalkableEnvironment{};
    return ma::visible_scene_objects(s.objects);
  });
  send(RC::SyncObjects{runtime::shared_payload(visible)});
  ASSERT_EQ(renderer->objects.mesh_cache().size(), 1u);
  test::LogCapture capture;
  send(RC::UnloadActiveModule{});
  EXPECT_EQ(capture.containing("objects=2, environment=true").size(), 1u);
  EXPECT_TRUE(renderer->objects.objects().empty());
  EXPECT_TRUE(renderer->objects.mesh_cache().empty());
  const auto after = scene().with_read([](const ma::ObjectScene& s) { return s; });
  EXPECT_TRUE(after.objects.empty());
  EXPECT_FALSE(after.selected_instance_id);
  EXPECT_FALSE(after.environment);
  EXPECT_FALSE(projection_visible());
}

}  // namespace
}  // namespace ostrel::app
