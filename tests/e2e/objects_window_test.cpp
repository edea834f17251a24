// 3D objects through the real program under a private X server: a fresh program answers the
// empty state document; a cube spawned 2 m straight ahead shows cyan-blue in the middle of the
// front wall over a transparent clear, and is gone once hidden; the status counts follow. A red
// box uploaded with curl's multipart form shows there too, and its upload leaves no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "profile/profile.h"
#include "support/api_handler.h"
#include "support/loopback_http.h"
#include "support/model_fixtures.h"
#include "support/room_program.h"
#include "support/test_pictures.h"
#include "support/window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::uint8_t> rgba_pixels(const WindowImage& shot) {
  std::vector<std::uint8_t> out;
  out.reserve(shot.pixels.size() * 4);
  for (const auto p : shot.pixels) {
    out.push_back(static_cast<std::uint8_t>(WindowImage::red(p)));
    out.push_back(static_cast<std::uint8_t>(WindowImage::green(p)));
    out.push_back(static_cast<std::uint8_t>(WindowImage::blue(p)));
    out.push_back(static_cast<std::uint8_t>(shot.depth == 32 ? WindowImage::alpha(p) : 255));
  }
  return out;
}

class ObjectsWindow : public RoomProgramTest {
 protected:
  // Waits until the window's pixel at the middle of the front wall satisfies `wanted`; keeps the
  // picture in the test's output folder when it never does.
  bool wait_front_centre(const std::function<bool(std::uint32_t, int)>& wanted, const std::string& name) {
    std::optional<WindowImage> shot;
    const auto& v = front().viewport_rect;
    const int x = static_cast<int>(v.x + v.w / 2);
    const int y = static_cast<int>(v.y + v.h / 2);
    const bool ok = wait_until(
        [&] {
          shot = capture_window(window);
          return shot && wanted(shot->at(x, y), shot->depth);
        },
        30s);
    if (!ok && shot) {
      const fs::path out = fs::path(::testing::TempDir()) / ("objects_window_" + name + ".png");
      write_bytes(out, encode_png(rgba_pixels(*shot), static_cast<std::uint32_t>(shot->width),
                                  static_cast<std::uint32_t>(shot->height)));
      ADD_FAILURE() << name << ": window picture in " << out << rt->console();
    }
    return ok;
  }
  const profile::Surface& front() const {
    for (const auto& s : room.surfaces)
      if (s.role == profile::SurfaceRole::FrontWall) return s;
    throw std::runtime_error("no front wall");
  }
};

TEST_F(ObjectsWindow, ASpawnedCubeShowsOnTheFrontWallUntilHidden) {
  const auto fresh = http_call(port, "GET", "/api/v1/objects/state", key);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.body, R"({"instances":[],"selected_instance_id":null,"environment":null,)"
                        R"("limits":{"max_instances_v1":16,"min_scale":0.01,"max_scale":100.0}})");

  const auto spawned =
      http_call(port, "POST", "/api/v1/objects/spawn", key,
                R"({"transform":{"position_m":[0,1.6,-2],"rotation_degrees":[0,0,0],"scale":0.5}})");
  ASSERT_EQ(spawned.status, 200u) << spawned.body;
  const std::string id = nlohmann::json::parse(spawned.body)["instances"][0]["id"];

  // Cyan-blue where the cube stands; the rest of the wall is the transparent clear.
  EXPECT_TRUE(wait_front_centre(
      [](std::uint32_t p, int depth) {
        return WindowImage::is_cube_colour(p) && (depth != 32 || WindowImage::alpha(p) == 255);
      },
      "spawned"));
  if (const auto shot = capture_window(window); shot && shot->depth == 32) {
    const auto& v = front().viewport_rect;
    EXPECT_EQ(WindowImage::alpha(shot->at(static_cast<int>(v.x + 20), static_cast<int>(v.y + 20))), 0);
  }
  const auto status = nlohmann::json::parse(http_call(port, "GET", "/api/v1/status", key).body);
  EXPECT_EQ(
      status["object_scene"],
      (nlohmann::json{{"instance_count", 1}, {"visible_instance_count", 1}, {"selected_instance_id", id}}));

  const auto hidden =
      http_call(port, "POST", "/api/v1/objects/" + upper(id) + "/visibility", key, R"({"visible":false})");
  ASSERT_EQ(hidden.status, 200u) << hidden.body;
  EXPECT_TRUE(wait_front_centre(
      [](std::uint32_t p, int depth) {
        return depth == 32 ? WindowImage::alpha(p) == 0 : !WindowImage::is_cube_colour(p);
      },
      "hidden"));

  shut_down();
}

// curl -F with each form entry; the bearer header when a key is given. The status and the body.
std::pair<unsigned, std::string> curl_import(std::uint16_t port, const std::optional<std::string>& key,
                                             const std::vector<std::string>& form, const fs::path& out) {
  std::vector<std::string> args{"-s", "-o", out.string(), "-w", "%{http_code}"};
  if (key) args.insert(args.end(), {"-H", "Authorization: Bearer " + *key});
  for (const auto& f : form) args.insert(args.end(), {"-F", f});
  args.push_back(fmt::format("http://127.0.0.1:{}/api/v1/objects/import-local", port));
  auto run = platform::run_process("curl", args);
  if (!run || !run->success()) return {0, {}};
  return {static_cast<unsigned>(std::stoul(run->stdout_text)), read_text(out)};
}

TEST_F(ObjectsWindow, AnUploadedBoxShowsOnTheFrontWall) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
  // A red, non-metallic box.
  GltfBuilder b;
  add_mesh(b, {box_part()});
  b.doc["materials"] = {
      {{"pbrMetallicRoughness", {{"baseColorFactor", {1, 0, 0, 1}}, {"metallicFactor", 0}}}}};
  b.doc["meshes"][0]["primitives"][0]["material"] = 0;
  b.doc["scenes"] = nlohmann::json::array({{{"nodes", {b.node({{"mesh", 0}})}}}});
  b.finish();
  const fs::path box = tmp / "Red Box.GLB";
  write_text(box, glb_file(b.doc, b.bin));
  const fs::path out = tmp / "answer";
  const fs::path downloads = data / "temp/downloads";

  const auto refused = curl_import(port, std::nullopt, {"file=@" + box.string()}, out);
  EXPECT_EQ(refused.first, 401u) << refused.second;
  EXPECT_NE(refused.second.find("Object import requires dashboard session or API bearer token"),
            std::string::npos);

  const auto bad = curl_import(port, key, {"file=@" + box.string(), "metadata=Desk"}, out);
  EXPECT_EQ(bad.first, 400u);
  EXPECT_NE(bad.second.find("Invalid metadata: "), std::string::npos) << bad.second;
  EXPECT_TRUE(fs::is_empty(downloads));

  const auto imported = curl_import(port, key, {"file=@" + box.string()}, out);
  ASSERT_EQ(imported.first, 200u) << imported.second;
  const auto doc = nlohmann::json::parse(imported.second);
  EXPECT_EQ(doc["instances"].back()["title"], "Red_Box.GLB");
  EXPECT_EQ(doc["instances"].back()["asset"]["triangle_count"], 12);
  EXPECT_TRUE(fs::is_empty(downloads));
  const std::string id = doc["instances"].back()["id"];
  ASSERT_EQ(http_call(port, "POST", "/api/v1/objects/" + id + "/transform", key,
                      R"({"position_m":[0,1.6,-2],"rotation_degrees":[0,0,0],"scale":0.5})")
                .status,
            200u);
  EXPECT_TRUE(wait_front_centre(
      [](std::uint32_t p, int) { return WindowImage::red(p) > WindowImage::green(p) + 60; }, "imported_box"));
  shut_down();
}

}  // namespace
}  // namespace ostrel::test
