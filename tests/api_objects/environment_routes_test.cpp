// Handler tests of the environment routes: the sample room's document, a second load, the move
// bodies and the commands they send, and the routes without an environment.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/objects/objects.h"
#include "support/api_handler.h"

namespace ostrel::api {
namespace {

using test::answer_of;
using RC = runtime::RuntimeCommand;
namespace ma = model_asset;

struct EnvironmentFixture : test::ApiFixture {
  Response post(HandlerResult (*h)(ApiRequest&), const std::string& path) {
    auto r = request("POST", "/api/v1/objects/environment/" + path, "");
    return answer_of(h(r));
  }
  Response move(const std::string& body) {
    return call(move_environment, "POST", "/api/v1/objects/environment/move", body);
  }
  ma::ObjectScene scene() {
    const auto handle = state.with_read([](const runtime::SharedState& s) { return s.object_scene; });
    return handle.with_read([](const ma::ObjectScene& s) { return s; });
  }
  Guarded<ma::ObjectScene> handle() {
    return state.with_read([](const runtime::SharedState& s) { return s.object_scene; });
  }
};

TEST(EnvironmentRoutes, TheSampleRoomFillsTheSlotAndLeavesTheObjects) {
  EnvironmentFixture f;
  f.handle().with_write([](ma::ObjectScene& s) { ma::add_primitive_cube(s, std::nullopt); });
  const auto before = nlohmann::json::parse(f.post(get_objects_state, "state").body)["instances"];

  const Response loaded = f.post(load_sample_environment, "sample");
  ASSERT_EQ(loaded.status, 200u);
  const auto doc = nlohmann::json::parse(loaded.body);
  EXPECT_EQ(doc["instances"], before);
  const auto& env = doc["environment"];
  const std::string first_id = env["id"];
  ASSERT_TRUE(Uuid::parse(first_id));
  for (const std::string part :
       {R"("title":"Sample walkable room","visible":true)",
        R"("transform":{"position_m":[0.0,0.0,0.0],"rotation_degrees":[0.0,0.0,0.0],"scale":8.0})",
        R"("camera_position_m":[0.0,1.6,0.0])", R"("start_position_m":[0.0,1.6,0.0])"})
    EXPECT_NE(loaded.body.find(part), std::string::npos) << part << " in " << loaded.body;
  EXPECT_EQ(env["asset"],
            nlohmann::json::parse(R"({"kind":"sample_environment","source_name":"Sample walkable room",
      "creator":"Ostrel Runtime","source_uid":"sample-environment","vertex_count":20,"triangle_count":10,
      "diagnostics":["Deterministic local environment for runtime smoke testing"]})"));

  // The loop is told after the scene holds the environment, with the same record.
  auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* set = sent[0].get_if<RC::SetEnvironment>();
  ASSERT_TRUE(set && set->environment);
  EXPECT_EQ(set->environment->id.to_string(), first_id);
  EXPECT_EQ(set->environment->model, f.scene().environment->model);  // shared, not copied

  // A second load is another environment; the first is gone.
  const auto second = nlohmann::json::parse(f.post(load_sample_environment, "sample").body);
  EXPECT_NE(second["environment"]["id"], first_id);
  EXPECT_EQ(f.scene().environment->id.to_string(), second["environment"]["id"]);
}

TEST(EnvironmentRoutes, MoveBodiesAreClampedAndSentAsForwardThenStrafe) {
  EnvironmentFixture f;
  (void)f.post(load_sample_environment, "sample");
  (void)f.sent();
  struct Case {
    std::string body;
    float forward, strafe;
  };
  const std::vector<Case> cases{
      {R"({"forward_m":3,"strafe_m":-0.25})", 1.0f, -0.25f},
      {"{}", 0.0f, 0.0f},
      {"[0.5]", 0.5f, 0.0f},
      {"[-0.5,-7]", -0.5f, -1.0f},
      {R"({"lift_m":2})", 0.0f, 0.0f},
  };
  for (const auto& c : cases) {
    const Response r = f.move(c.body);
    EXPECT_EQ(r.status, 200u) << c.body;
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u) << c.body;
    const auto* m = sent[0].get_if<RC::MoveInEnvironment>();
    ASSERT_TRUE(m) << c.body;
    EXPECT_EQ(m->forward_m, c.forward) << c.body;
    EXPECT_EQ(m->strafe_m, c.strafe) << c.body;
    // The answer shows the viewer where it stood: the loop walks later.
    EXPECT_EQ(nlohmann::json::parse(r.body)["environment"]["camera_position_m"],
              nlohmann::json::parse("[0.0,1.6,0.0]"));
  }
  for (const std::string bad : {R"({"forward_m":1,"forward_m":2})", R"({"strafe_m":"1"})"}) {
    EXPECT_EQ(f.move(bad).status, 422u) << bad;
    EXPECT_TRUE(f.sent().empty()) << bad;
  }
  for (const std::string bad : {"[1,2,3]", "nope"}) {
    EXPECT_GE(f.move(bad).status, 400u) << bad;
    EXPECT_TRUE(f.sent().empty()) << bad;
  }
}

TEST(EnvironmentRoutes, WithoutAnEnvironmentMoveResetAndExitAnswerTheSceneUnchanged) {
  EnvironmentFixture f;
  f.handle().with_write([](ma::ObjectScene& s) { ma::add_primitive_cube(s, "box"); });
  const std::string unchanged = f.post(get_objects_state, "state").body;
  EXPECT_EQ(f.move(R"({"forward_m":1})").body, unchanged);
  EXPECT_EQ(f.post(reset_environment, "reset").body, unchanged);
  const Response exited = f.post(exit_environment, "exit");
  EXPECT_EQ(exited.status, 200u);
  EXPECT_EQ(exited.body, unchanged);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[0].is<RC::MoveInEnvironment>());
  EXPECT_TRUE(sent[1].is<RC::ResetEnvironmentPosition>());
  // Exit still tells the loop: no environment, then the visible objects.
  const auto* set = sent[2].get_if<RC::SetEnvironment>();
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->environment);
  const auto* sync = sent[3].get_if<RC::SyncObjects>();
  ASSERT_TRUE(sync && sync->objects);
  ASSERT_EQ(sync->objects->size(), 1u);
  EXPECT_EQ((*sync->objects)[0].title, "box");
}

TEST(EnvironmentRoutes, ExitEmptiesTheSlot) {
  EnvironmentFixture f;
  (void)f.post(load_sample_environment, "sample");
  const auto doc = nlohmann::json::parse(f.post(exit_environment, "exit").body);
  EXPECT_TRUE(doc["environment"].is_null());
  EXPECT_FALSE(f.scene().environment);
}

}  // namespace
}  // namespace ostrel::api
