// Handler tests of the object routes, called directly: the documents they answer, the checks in
// their order, the id forms, the count limit, the commands they send and the status counts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/objects/objects.h"
#include "api/system/status.h"
#include "support/api_handler.h"

namespace ostrel::api {
namespace {

using test::answer_of;
using test::envelope;
using test::run_sync;
using test::upper;
using RC = runtime::RuntimeCommand;
namespace ma = model_asset;

constexpr std::string_view kOnlyCube = "Stage 2 supports primitive=\"cube\" only";

struct ObjectsFixture : test::ApiFixture {
  Response spawn(const std::string& body = "{}") {
    return call(spawn_object, "POST", "/api/v1/objects/spawn", body);
  }
  Response sync_route(HandlerResult (*h)(ApiRequest&), const std::string& id) {
    auto r = request("POST", "/api/v1/objects/" + id, "");
    r.params.emplace_back("id", id);
    return answer_of(h(r));
  }
  Response body_route(test::AsyncHandler h, const std::string& id, const std::string& body,
                      const std::string& content_type = "application/json") {
    auto r = request("POST", "/api/v1/objects/" + id, body, content_type);
    r.params.emplace_back("id", id);
    return answer_of(run_sync(h(r)));
  }
  nlohmann::json state_json() {
    auto r = request("GET", "/api/v1/objects/state");
    return nlohmann::json::parse(answer_of(get_objects_state(r)).body);
  }
  ma::ObjectScene scene() {
    const auto handle = state.with_read([](const runtime::SharedState& s) { return s.object_scene; });
    return handle.with_read([](const ma::ObjectScene& s) { return s; });
  }
  std::string spawned_id(const std::string& body = "{}") {
    const Response res = spawn(body);
    EXPECT_EQ(res.status, 200u) << res.body;
    return nlohmann::json::parse(res.body)["instances"].back()["id"];
  }
  // The visible lists the sent SyncObjects commands carried, in order.
  std::vector<std::vector<ma::SceneObject>> syncs() {
    std::vector<std::vector<ma::SceneObject>> out;
    for (auto& c : sent())
      if (const auto* s = c.get_if<RC::SyncObjects>())
        out.push_back(s->objects ? *s->objects : std::vector<ma::SceneObject>{});
    return out;
  }
};

TEST(ObjectRoutes, FreshStateAndTheSpawnOfAnEmptyBody) {
  ObjectsFixture f;
  auto r = f.request("GET", "/api/v1/objects/state");
  const Response empty = answer_of(get_objects_state(r));
  EXPECT_EQ(empty.status, 200u);
  EXPECT_EQ(empty.body, R"({"instances":[],"selected_instance_id":null,"environment":null,)"
                        R"("limits":{"max_instances_v1":16,"min_scale":0.01,"max_scale":100.0}})");

  const Response spawned = f.spawn("{}");
  ASSERT_EQ(spawned.status, 200u);
  const auto doc = nlohmann::json::parse(spawned.body);
  const std::string id = doc["instances"][0]["id"];
  std::string expected =
      R"({"instances":[{"id":"ID","title":"Primitive Cube","visible":true,"selected":true,"transform":{"position_m":[0.0,1.4,-2.0],"rotation_degrees":[0.0,0.0,0.0],"scale":0.5},"color":[0.1,0.85,1.0,0.92],"asset":{"kind":"primitive_cube","source_name":"local test asset","creator":"Ostrel Runtime","vertex_count":8,"triangle_count":12,"diagnostics":[]}}],"selected_instance_id":"ID","environment":null,"limits":{"max_instances_v1":16,"min_scale":0.01,"max_scale":100.0}})";
  for (auto at = expected.find("ID"); at != std::string::npos; at = expected.find("ID"))
    expected.replace(at, 2, id);
  EXPECT_EQ(spawned.body, expected);
  const auto parsed = Uuid::parse(id);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), id);  // lower-case hyphenated
  EXPECT_EQ(parsed->bytes[6] >> 4, 4);
  const auto lists = f.syncs();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].id, *parsed);
}

TEST(ObjectRoutes, SpawnChecksThePrimitiveBeforeTheSceneAndSanitisesTheTransform) {
  ObjectsFixture f;
  for (const char* primitive : {R"("Cube")", R"(" cube")", R"("")", R"("sphere")"}) {
    const Response res = f.spawn(std::string(R"({"primitive":)") + primitive + "}");
    EXPECT_EQ(res.status, 400u) << primitive;
    EXPECT_EQ(res.body, envelope("INVALID_REQUEST", kOnlyCube)) << primitive;
  }
  EXPECT_EQ(kOnlyCube.size(), 38u);
  EXPECT_TRUE(f.scene().objects.empty());
  EXPECT_TRUE(f.syncs().empty());

  EXPECT_EQ(f.spawn(R"({"primitive":null,"title":null})").status, 200u);
  EXPECT_EQ(f.spawn(R"({"primitive":"cube","title":"","transform":null})").status, 200u);
  ASSERT_EQ(
      f.spawn(R"({"transform":{"position_m":[0,100,0],"rotation_degrees":[-90,0,450],"scale":1000}})").status,
      200u);
  ASSERT_EQ(f.spawn(R"({"transform":[[1,2,3],[0,0,0],2],"other":1})").status, 200u);
  const auto objects = f.scene().objects;
  ASSERT_EQ(objects.size(), 4u);
  EXPECT_EQ(objects[0].title, "Primitive Cube");
  EXPECT_EQ(objects[1].title, "");
  EXPECT_EQ(objects[1].transform, ma::kDefaultObjectTransform);
  EXPECT_EQ(objects[2].transform, (ma::ObjectTransform{{0, 20, 0}, {270, 0, 90}, 100}));
  EXPECT_EQ(objects[3].transform, (ma::ObjectTransform{{1, 2, 3}, {0, 0, 0}, 2}));

  // A transform without "scale" refuses the whole spawn.
  const Response missing = f.spawn(R"({"transform":{"position_m":[0,0,0],"rotation_degrees":[0,0,0]}})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `scale`"), std::string::npos) << missing.body;
  EXPECT_EQ(f.scene().objects.size(), 4u);
}

TEST(ObjectRoutes, TheSeventeenthObjectIsRefusedUntilOneIsDeleted) {
  ObjectsFixture f;
  std::string first;
  for (int i = 0; i < 16; ++i) {
    const std::string id = f.spawned_id();
    if (i == 0) first = id;
  }
  const Response refused = f.spawn();
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, envelope("INVALID_REQUEST", "maximum Stage 2 object count reached"));
  // Duplicate tests the count before the id: an id of no object gets the same answer.
  EXPECT_EQ(f.sync_route(duplicate_object, first).body,
            envelope("INVALID_REQUEST", "maximum Stage 2 object count reached"));
  EXPECT_EQ(f.sync_route(duplicate_object, Uuid::new_v4().to_string()).body,
            envelope("INVALID_REQUEST", "maximum Stage 2 object count reached"));
  EXPECT_EQ(f.scene().objects.size(), 16u);
  EXPECT_EQ(f.sync_route(delete_object, first).status, 200u);
  EXPECT_EQ(f.spawn().status, 200u);
}

TEST(ObjectRoutes, TransformThroughEveryIdFormAndBothBodyForms) {
  ObjectsFixture f;
  const std::string id = f.spawned_id();
  const std::string simple = [&] {
    std::string s = id;
    std::erase(s, '-');
    return s;
  }();
  struct Case {
    std::string id;
    std::string body;
    ma::ObjectTransform stored;
  };
  const std::vector<Case> cases = {
      {id,
       R"({"position_m":[1,2,3],"rotation_degrees":[-90,0,450],"scale":2})",
       {{1, 2, 3}, {270, 0, 90}, 2}},
      {upper(id), R"([[0,0,0],[725,0,0],0])", {{0, 0, 0}, {5, 0, 0}, 0.01f}},
      {"{" + id + "}",
       R"({"position_m":[1e39,-100,-100],"rotation_degrees":[0,0,0],"scale":1,"x":[]})",
       {{0, -10, -50}, {0, 0, 0}, 1}},
      {"urn:uuid:" + id,
       R"({"position_m":[0,0,0],"rotation_degrees":[0,0,0],"scale":3})",
       {{0, 0, 0}, {0, 0, 0}, 3}},
      {upper(simple),
       R"({"position_m":[0,0,0],"rotation_degrees":[0,0,-0.00001],"scale":1})",
       {{0, 0, 0}, {0, 0, 360}, 1}},
  };
  (void)f.sent();
  for (const auto& c : cases) {
    const Response res = f.body_route(set_object_transform, c.id, c.body);
    ASSERT_EQ(res.status, 200u) << c.id << " " << res.body;
    EXPECT_EQ(f.scene().objects[0].transform, c.stored) << c.id;
  }
  EXPECT_EQ(f.syncs().size(), cases.size());

  struct Refusal {
    std::string id;
    std::string body;
    unsigned status;
    std::string text;  // the envelope, or a part of the plain-text rejection
  };
  const std::string good = R"({"position_m":[0,0,0],"rotation_degrees":[0,0,0],"scale":1})";
  const std::vector<Refusal> refusals = {
      {id, R"({"position_m":[0,0,0],"rotation_degrees":[0,0,0]})", 422, "missing field `scale`"},
      {id, R"({"position_m":[0,0],"rotation_degrees":[0,0,0],"scale":1})", 422,
       "invalid length 2, expected an array of length 3"},
      // A fourth element is a syntax error to the reader, as extra array elements always are.
      {id, R"({"position_m":[0,0,0,0],"rotation_degrees":[0,0,0],"scale":1})", 400, "trailing characters"},
      {id, R"({"position_m":[0,0,0],"position_m":[0,0,0],"rotation_degrees":[0,0,0],"scale":1})", 422,
       "duplicate field `position_m`"},
      {id, "{", 400, "Failed to parse the request body as JSON"},
      // The body is read before the id is looked at.
      {"not-an-id", R"({"scale":1})", 422, "missing field"},
      {"not-an-id", good, 400, envelope("INVALID_REQUEST", "invalid object id")},
      {Uuid::new_v4().to_string(), good, 400, envelope("INVALID_REQUEST", "object not found")},
  };
  for (const auto& c : refusals) {
    const Response res = f.body_route(set_object_transform, c.id, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.body << " -> " << res.body;
  }
  EXPECT_EQ(f.body_route(set_object_transform, id, good, "text/plain").status, 415u);
  EXPECT_TRUE(f.syncs().empty());
  EXPECT_EQ(f.scene().objects[0].transform, (ma::ObjectTransform{{0, 0, 0}, {0, 0, 360}, 1}));
}

TEST(ObjectRoutes, DuplicateSelectVisibilityResetDeleteAndClear) {
  ObjectsFixture f;
  const std::string chair = f.spawned_id(R"({"title":"Chair","transform":[[1,1,-3],[10,0,0],2]})");
  const std::string other = f.spawned_id();
  (void)f.sent();

  const auto dup = nlohmann::json::parse(f.sync_route(duplicate_object, chair).body);
  const auto& copy = dup["instances"][2];
  EXPECT_EQ(copy["title"], "Chair Copy");
  EXPECT_EQ(copy["selected"], true);
  EXPECT_EQ(copy["transform"]["position_m"], (nlohmann::json{1.25, 1.0, -3.0}));
  EXPECT_EQ(dup["selected_instance_id"], copy["id"]);
  const std::string copy_id = copy["id"];

  // Select answers the new selection and sends no command.
  (void)f.sent();
  const auto selected = nlohmann::json::parse(f.sync_route(select_object, chair).body);
  EXPECT_EQ(selected["selected_instance_id"], chair);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_EQ(f.sync_route(select_object, Uuid::new_v4().to_string()).body,
            envelope("INVALID_REQUEST", "object not found"));
  EXPECT_EQ(f.state_json()["selected_instance_id"], chair);  // a refused select changes nothing
  EXPECT_EQ(f.sync_route(select_object, "nope").body, envelope("INVALID_REQUEST", "invalid object id"));

  // Hiding the selected object keeps it selected; the list sent lacks it.
  const Response hidden = f.body_route(set_object_visibility, chair, R"({"visible":false})");
  ASSERT_EQ(hidden.status, 200u);
  const auto hidden_doc = nlohmann::json::parse(hidden.body);
  EXPECT_EQ(hidden_doc["instances"][0]["visible"], false);
  EXPECT_EQ(hidden_doc["instances"][0]["selected"], true);
  EXPECT_EQ(hidden_doc["selected_instance_id"], chair);
  auto lists = f.syncs();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 2u);
  EXPECT_EQ(lists[0][0].id.to_string(), other);
  EXPECT_EQ(f.body_route(set_object_visibility, chair, R"({})").status, 422u);

  // The status counts follow the scene.
  const auto status = nlohmann::json::parse(build_status_response(f.state))["object_scene"];
  EXPECT_EQ(status,
            (nlohmann::json{
                {"instance_count", 3}, {"visible_instance_count", 2}, {"selected_instance_id", chair}}));

  // Reset restores the transform, not visibility or selection.
  const auto reset = nlohmann::json::parse(f.sync_route(reset_object, chair).body);
  EXPECT_EQ(
      reset["instances"][0]["transform"],
      nlohmann::json::parse(R"({"position_m":[0.0,1.4,-2.0],"rotation_degrees":[0.0,0.0,0.0],"scale":0.5})"));
  EXPECT_EQ(reset["instances"][0]["visible"], false);
  EXPECT_EQ(reset["selected_instance_id"], chair);

  // Deleting the selected object selects the first one left.
  ASSERT_EQ(f.sync_route(select_object, copy_id).status, 200u);
  const auto deleted = nlohmann::json::parse(f.sync_route(delete_object, copy_id).body);
  EXPECT_EQ(deleted["selected_instance_id"], chair);
  EXPECT_EQ(f.sync_route(delete_object, copy_id).body, envelope("INVALID_REQUEST", "object not found"));

  // Clear: 204 without a body, an empty list sent, the environment kept.
  const auto handle = f.state.with_read([](const runtime::SharedState& s) { return s.object_scene; });
  handle.with_write([](ma::ObjectScene& s) { s.environment = ma::WalkableEnvironment{}; });
  (void)f.sent();
  auto r = f.request("POST", "/api/v1/objects/clear", "ignored");
  const Response cleared = answer_of(clear_objects(r));
  EXPECT_EQ(cleared.status, 204u);
  EXPECT_TRUE(cleared.body.empty());
  lists = f.syncs();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].empty());
  const auto after = f.state_json();
  EXPECT_TRUE(after["instances"].empty());
  EXPECT_TRUE(after["selected_instance_id"].is_null());
  EXPECT_FALSE(after["environment"].is_null());
  EXPECT_EQ(nlohmann::json::parse(build_status_response(f.state))["object_scene"],
            (nlohmann::json{
                {"instance_count", 0}, {"visible_instance_count", 0}, {"selected_instance_id", nullptr}}));
}

}  // namespace
}  // namespace ostrel::api
