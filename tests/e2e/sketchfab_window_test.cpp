// Sketchfab through the real program under a private X server, with the fake service over TLS
// (a throwaway authority trusted through the test-only CA setting): the stored token reaches the
// search as "Token ...", a spawned red box downloaded from the fake shows in the middle of the
// front wall, no downloaded file stays behind and the token appears in no log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/sketchfab_server.h"
#include "support/model_fixtures.h"
#include "support/room_program.h"
#include "support/window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "e2e-sketchfab-token";

// A red, non-metallic box.
std::string red_box_glb() {
  GltfBuilder b;
  add_mesh(b, {box_part()});
  b.doc["materials"] = {
      {{"pbrMetallicRoughness", {{"baseColorFactor", {1, 0, 0, 1}}, {"metallicFactor", 0}}}}};
  b.doc["meshes"][0]["primitives"][0]["material"] = 0;
  b.doc["scenes"] = nlohmann::json::array({{{"nodes", {b.node({{"mesh", 0}})}}}});
  b.finish();
  return glb_file(b.doc, b.bin);
}

class SketchfabWindow : public RoomProgramTest {
 protected:
  SketchfabWindow() {
    config["sketchfab_api_url"] = fake.api_base();
    config["sketchfab_site_url"] = fake.site();
    config["sketchfab_api_token"] = kToken;
    config["test_ca_file"] = fake.ca_file().string();
    config["test_resolve_overrides"] = fake.resolve_overrides();
  }
  SketchfabServer fake{true};
};

TEST_F(SketchfabWindow, ASpawnedModelFromTheServiceShowsOnTheFrontWall) {
  fake.add_model("redbox1", {{"name", "Red Box"}}, red_box_glb());
  const nlohmann::json listed = {
      {"uid", "redbox1"},
      {"name", "Red Box"},
      {"isDownloadable", true},
      {"license", {{"slug", "by"}}},
      {"archives", {{"glb", {{"size", 100}, {"vertexCount", 24}, {"faceCount", 12}}}}}};
  fake.set_search(nlohmann::json{{"results", nlohmann::json::array({listed})}});
  const auto found = http_call(port, "GET", "/api/v1/sketchfab/search?q=red%20box", key);
  ASSERT_EQ(found.status, 200u) << found.body;
  EXPECT_EQ(nlohmann::json::parse(found.body)["results"][0]["uid"], "redbox1");
  ASSERT_EQ(fake.searches().size(), 1u);
  EXPECT_EQ(fake.searches()[0].authorization, std::string("Token ") + kToken);

  const auto spawned = http_call(port, "POST", "/api/v1/sketchfab/spawn", key, R"({"uid":"redbox1"})", 30s);
  ASSERT_EQ(spawned.status, 200u) << spawned.body;
  const auto doc = nlohmann::json::parse(spawned.body);
  EXPECT_EQ(doc["attribution"]["name"], "Red Box");
  EXPECT_TRUE(fs::is_empty(data / "temp/downloads"));
  const std::string id = doc["object_state"]["instances"][0]["id"];
  ASSERT_EQ(http_call(port, "POST", "/api/v1/objects/" + id + "/transform", key,
                      R"({"position_m":[0,1.6,-2],"rotation_degrees":[0,0,0],"scale":0.5})")
                .status,
            200u);

  const profile::Surface* front = nullptr;
  for (const auto& s : room.surfaces)
    if (s.role == profile::SurfaceRole::FrontWall) front = &s;
  ASSERT_NE(front, nullptr);
  const int x = static_cast<int>(front->viewport_rect.x + front->viewport_rect.w / 2);
  const int y = static_cast<int>(front->viewport_rect.y + front->viewport_rect.h / 2);
  std::optional<WindowImage> shot;
  EXPECT_TRUE(wait_until(
      [&] {
        shot = capture_window(window);
        return shot && WindowImage::red(shot->at(x, y)) > WindowImage::green(shot->at(x, y)) + 60;
      },
      30s))
      << rt->console();
  EXPECT_EQ(rt->console().find(kToken), std::string::npos);
  shut_down();
}

}  // namespace
}  // namespace ostrel::test
