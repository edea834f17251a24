// 3D objects through the real program under a private X server: a fresh program answers the
// empty state document; a cube spawned 2 m straight ahead shows cyan-blue in the middle of the
// front wall over a transparent clear, and is gone once hidden; the status counts follow.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "profile/profile.h"
#include "support/api_handler.h"
#include "support/loopback_http.h"
#include "support/room_program.h"
#include "support/test_pictures.h"
#include "support/window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool is_cube_colour(std::uint32_t p) {
  return WindowImage::blue(p) > WindowImage::red(p) + 60 && WindowImage::green(p) > WindowImage::red(p) + 40;
}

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
                R"({"transform":{"position_m":[0,0,-2],"rotation_degrees":[0,0,0],"scale":0.5}})");
  ASSERT_EQ(spawned.status, 200u) << spawned.body;
  const std::string id = nlohmann::json::parse(spawned.body)["instances"][0]["id"];

  // Cyan-blue where the cube stands; the rest of the wall is the transparent clear.
  EXPECT_TRUE(wait_front_centre(
      [](std::uint32_t p, int depth) {
        return is_cube_colour(p) && (depth != 32 || WindowImage::alpha(p) == 255);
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
        return depth == 32 ? WindowImage::alpha(p) == 0 : !is_cube_colour(p);
      },
      "hidden"));

  shut_down();
}

}  // namespace
}  // namespace ostrel::test
