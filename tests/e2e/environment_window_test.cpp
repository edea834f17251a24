// The walkable environment through the real program under a private X server: the sample room
// lights the front wall; a cube 2 m ahead at eye height shows at the wall's centre seen from the
// environment camera and moves left on the wall after a 1 m strafe, which the state document
// then shows; leaving the environment gives the walls back as they were before the load.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/room_program.h"
#include "support/test_pictures.h"
#include "support/window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The room's white, lit and shaded: an opaque grey.
bool is_room_colour(std::uint32_t p, int depth) {
  const int r = WindowImage::red(p), g = WindowImage::green(p), b = WindowImage::blue(p);
  return (depth != 32 || WindowImage::alpha(p) == 255) && r > 40 && std::abs(r - g) < 40 &&
         std::abs(r - b) < 40;
}

class EnvironmentWindow : public RoomProgramTest {
 protected:
  const profile::ViewportRect& front() const {
    for (const auto& s : room.surfaces)
      if (s.role == profile::SurfaceRole::FrontWall) return s.viewport_rect;
    throw std::runtime_error("no front wall");
  }
  // Waits for a picture of the window that `wanted` accepts; keeps the last one in the test's
  // output folder when none is.
  std::optional<WindowImage> wait_picture(const std::function<bool(const WindowImage&)>& wanted,
                                          const std::string& name) {
    std::optional<WindowImage> shot;
    const bool ok = wait_until(
        [&] {
          shot = capture_window(window);
          return shot && wanted(*shot);
        },
        30s);
    if (shot) save(*shot, name);
    if (!ok) {
      ADD_FAILURE() << name << ": window picture in the test's output folder" << rt->console();
      return std::nullopt;
    }
    return shot;
  }
  void save(const WindowImage& shot, const std::string& name) {
    std::vector<std::uint8_t> rgba;
    for (const auto p : shot.pixels)
      for (int c : {WindowImage::red(p), WindowImage::green(p), WindowImage::blue(p),
                    shot.depth == 32 ? WindowImage::alpha(p) : 255})
        rgba.push_back(static_cast<std::uint8_t>(c));
    write_bytes(
        fs::path(::testing::TempDir()) / ("environment_window_" + name + ".png"),
        encode_png(rgba, static_cast<std::uint32_t>(shot.width), static_cast<std::uint32_t>(shot.height)));
  }
  // How many pixels of the front wall differ from `expected(x, y)`.
  int front_wall_differences(const WindowImage& shot,
                             const std::function<std::uint32_t(int, int)>& expected) const {
    const auto& v = front();
    int n = 0;
    for (int y = static_cast<int>(v.y); y < static_cast<int>(v.y + v.h); ++y)
      for (int x = static_cast<int>(v.x); x < static_cast<int>(v.x + v.w); ++x)
        if (shot.at(x, y) != expected(x, y)) ++n;
    return n;
  }
  // The mean column of the cube's pixels on the front wall's middle row; none without any.
  std::optional<double> cube_column(const WindowImage& shot) const {
    const auto& v = front();
    const int y = static_cast<int>(v.y + v.h / 2);
    double sum = 0;
    int n = 0;
    for (int x = static_cast<int>(v.x); x < static_cast<int>(v.x + v.w); ++x)
      if (WindowImage::is_cube_colour(shot.at(x, y))) sum += x, ++n;
    if (n == 0) return std::nullopt;
    return sum / n;
  }
};

TEST_F(EnvironmentWindow, TheSampleRoomIsWalkedAndLeft) {
  const auto& v = front();
  const int cx = static_cast<int>(v.x + v.w / 2), cy = static_cast<int>(v.y + v.h / 2);
  // The window is found as soon as it is mapped, before its first frame: the picture before the
  // load is the hidden projection's first drawn frame, transparent beside the menu pill.
  const auto before = wait_picture(
      [&](const WindowImage& s) {
        return s.depth == 32 && front_wall_differences(s, [](int, int) { return 0u; }) == 0;
      },
      "before");
  ASSERT_TRUE(before);

  const auto loaded = http_call(port, "POST", "/api/v1/objects/environment/sample", key);
  ASSERT_EQ(loaded.status, 200u) << loaded.body;
  EXPECT_TRUE(
      wait_picture([&](const WindowImage& s) { return is_room_colour(s.at(cx, cy), s.depth); }, "room"));

  const auto spawned =
      http_call(port, "POST", "/api/v1/objects/spawn", key,
                R"({"transform":{"position_m":[0,1.6,-2],"rotation_degrees":[0,0,0],"scale":0.5}})");
  ASSERT_EQ(spawned.status, 200u) << spawned.body;
  const auto centred =
      wait_picture([&](const WindowImage& s) { return WindowImage::is_cube_colour(s.at(cx, cy)); }, "cube");
  ASSERT_TRUE(centred);
  const auto start_column = cube_column(*centred);
  ASSERT_TRUE(start_column);
  EXPECT_NEAR(*start_column, cx, 8.0);

  const auto moved = http_call(port, "POST", "/api/v1/objects/environment/move", key, R"({"strafe_m":1})");
  ASSERT_EQ(moved.status, 200u) << moved.body;
  const auto strafed = wait_picture(
      [&](const WindowImage& s) {
        const auto column = cube_column(s);
        return column && *column < *start_column - 50;
      },
      "strafed");
  EXPECT_TRUE(strafed);
  const auto state = nlohmann::json::parse(http_call(port, "GET", "/api/v1/objects/state", key).body);
  EXPECT_EQ(state["environment"]["camera_position_m"], nlohmann::json::parse("[1.0,1.6,0.0]"));

  // Leaving: the room's walls are gone and the view is back at the room's own eye, which stands
  // at the same height as the environment's camera did: the cube is centred again on a wall that
  // is otherwise as before the load.
  const auto exited = http_call(port, "POST", "/api/v1/objects/environment/exit", key);
  ASSERT_EQ(exited.status, 200u) << exited.body;
  const int corner_x = static_cast<int>(v.x) + 2, corner_y = static_cast<int>(v.y) + 2;
  const auto left = wait_picture(
      [&](const WindowImage& s) {
        const auto column = cube_column(s);
        return column && std::abs(*column - *start_column) < 8.0 &&
               s.at(corner_x, corner_y) == before->at(corner_x, corner_y);
      },
      "exited");
  EXPECT_TRUE(left);
  shut_down();
}

}  // namespace
}  // namespace ostrel::test
