// Sketchfab models in the object scene against the loopback fake: the spawn's "more than 4" rule,
// the environment load's word test, the relabelled metadata, the commands sent and the answers'
// two members; no downloaded file outlives a request, whatever its outcome.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_sketchfab/sketchfab_fixture.h"
#include "model_asset/model_asset.h"
#include "support/model_fixtures.h"

namespace ostrel::api {
namespace {

using nlohmann::json;
using test::envelope;
using RC = runtime::RuntimeCommand;
namespace ma = model_asset;

class SketchfabScene : public test::SketchfabRoutes {
 protected:
  void SetUp() override {
    SketchfabRoutes::SetUp();
    env.set("SKETCHFAB_API_TOKEN", "user-token");
  }
  Guarded<ma::ObjectScene> scene() {
    return f.state.with_read([](const runtime::SharedState& s) { return s.object_scene; });
  }
  void add_cubes(int n) {
    scene().with_write([&](ma::ObjectScene& s) {
      for (int i = 0; i < n; ++i) ma::add_primitive_cube(s, std::nullopt);
    });
  }
  std::size_t object_count() {
    return scene().with_read([](const ma::ObjectScene& s) { return s.objects.size(); });
  }
  void add_box_model(const std::string& uid, const json& extra) {
    fake.add_model(uid, extra, test::glb_of({test::box_part()}));
  }
  Response spawn(const std::string& uid) { return uid_route(spawn_sketchfab, uid); }
  Response load_environment(const std::string& uid) { return uid_route(load_sketchfab_environment, uid); }
};

TEST_F(SketchfabScene, ASpawnAtFourObjectsMakesFiveAndAtFiveIsRefusedAfterTheDownload) {
  add_box_model("box1", {{"name", "Red Box"}, {"viewerUrl", nullptr}});
  add_cubes(4);
  (void)f.sent();
  const Response r = spawn("box1");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(object_count(), 5u);
  EXPECT_TRUE(r.body.starts_with(R"({"object_state":{"instances":[)")) << r.body;
  const json doc = json::parse(r.body);
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["attribution"],
            json::parse(R"({"uid":"box1","name":"Red Box","viewer_url":null,)"
                        R"("creator":"Test Creator","creator_url":"https://sketchfab.com/test",)"
                        R"("license":"CC Attribution","license_url":)"
                        R"("https://creativecommons.org/licenses/by/4.0/","provider":"Sketchfab"})"));
  const json added = doc["object_state"]["instances"].back();
  EXPECT_EQ(added["title"], "Red Box");
  EXPECT_EQ(added["selected"], true);
  EXPECT_EQ(doc["object_state"]["selected_instance_id"], added["id"]);
  const json& asset = added["asset"];
  EXPECT_EQ(asset["kind"], "sketchfab");
  EXPECT_EQ(asset["source_name"], "Red Box");
  EXPECT_EQ(asset["source_uid"], "box1");
  EXPECT_EQ(asset["creator"], "Test Creator");
  EXPECT_EQ(asset["license"], "CC Attribution");
  EXPECT_FALSE(asset.contains("source_url"));
  EXPECT_EQ(asset["triangle_count"], 12);
  EXPECT_EQ(asset["diagnostics"].back(), "Imported from Sketchfab downloadable/free GLB archive");
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* sync = sent[0].get_if<RC::SyncObjects>();
  ASSERT_NE(sync, nullptr);
  ASSERT_TRUE(sync->objects);
  EXPECT_EQ(sync->objects->size(), 5u);
  EXPECT_TRUE(downloaded_files().empty());

  const int fetched = fake.files().hits("/archives/box1.glb");
  const Response full = spawn("box1");
  EXPECT_EQ(full.status, 400u);
  EXPECT_EQ(full.body, envelope("INVALID_REQUEST", "maximum object count reached"));
  EXPECT_EQ(fake.files().hits("/archives/box1.glb"), fetched + 1);
  EXPECT_EQ(object_count(), 5u);
  EXPECT_TRUE(f.sent().empty());
  EXPECT_TRUE(downloaded_files().empty());
}

TEST_F(SketchfabScene, EnvironmentLoadsFollowTheWordTestAndKeepTheObjects) {
  add_cubes(5);
  (void)f.sent();
  add_box_model("chair", {{"name", "Wooden Chair"}});
  const Response refused = load_environment("chair");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(
      refused.body,
      envelope("INVALID_REQUEST",
               "Sketchfab result does not look like a walkable environment; add it as a model instead"));
  EXPECT_EQ(fake.files().hits("/archives/chair.glb"), 1);
  EXPECT_TRUE(downloaded_files().empty());
  EXPECT_TRUE(f.sent().empty());

  for (const auto& [uid, extra] : std::vector<std::pair<std::string, json>>{
           {"square", {{"name", "Old Town Square"}}},
           {"tagged", {{"name", "Wooden Chair"}, {"tags", json::array({{{"name", "Interior"}}})}}}}) {
    add_box_model(uid, extra);
    const Response r = load_environment(uid);
    ASSERT_EQ(r.status, 200u) << r.body;
    const json doc = json::parse(r.body);
    EXPECT_EQ(doc["object_state"]["instances"].size(), 5u);
    const json& environment = doc["object_state"]["environment"];
    EXPECT_EQ(environment["title"], doc["attribution"]["name"]);
    EXPECT_EQ(environment["asset"]["kind"], "sketchfab_environment");
    EXPECT_EQ(environment["asset"]["source_uid"], uid);
    EXPECT_EQ(environment["asset"]["diagnostics"].back(), "Imported as a walkable environment scene");
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto* set = sent[0].get_if<RC::SetEnvironment>();
    ASSERT_TRUE(set && set->environment);
    EXPECT_EQ(set->environment->asset.source_uid, uid);
    EXPECT_TRUE(downloaded_files().empty());
  }
  EXPECT_EQ(object_count(), 5u);
}

TEST_F(SketchfabScene, AFileThatDoesNotImportIsRemovedToo) {
  fake.add_model("broken", {{"name", "Old Town Square"}}, "not a glb file");
  const Response spawned = spawn("broken");
  EXPECT_EQ(spawned.status, 400u);
  EXPECT_TRUE(spawned.body.find("Sketchfab import failed: ") != std::string::npos) << spawned.body;
  const Response loaded = load_environment("broken");
  EXPECT_EQ(loaded.status, 400u);
  EXPECT_TRUE(loaded.body.find("Sketchfab environment import failed: ") != std::string::npos) << loaded.body;
  EXPECT_TRUE(downloaded_files().empty());
  EXPECT_EQ(object_count(), 0u);
  EXPECT_TRUE(f.sent().empty());
  // A download refusal reaches the answer unchanged.
  EXPECT_EQ(spawn("a.b").body, envelope("INVALID_REQUEST", "invalid Sketchfab UID"));
}

}  // namespace
}  // namespace ostrel::api
