// Gaussian splat scenes through the real program under a private X server: a local PLY named
// with blanks around its path is loaded through the API, answered with its live-scene record,
// reported the same by the splat state and the status, and drawn on the projection window; SPZ,
// SSPROJ and GLB files of the same cloud are each drawn the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_splats/splat_files.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/room_program.h"
#include "support/runtime_process.h"
#include "support/sog_bundle.h"
#include "support/splat_formats.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"
#include "support/window_harness.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool is_red(std::uint32_t p) {
  return WindowImage::red(p) > 150 && WindowImage::green(p) < 80 && WindowImage::blue(p) < 80;
}

// The share of red pixels in a rectangle of the window, sampled every 8 pixels.
double red_share(const WindowImage& shot, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                 std::uint32_t h) {
  int red = 0, all = 0;
  for (std::uint32_t y = y0; y < y0 + h && static_cast<int>(y) < shot.height; y += 8) {
    for (std::uint32_t x = x0; x < x0 + w && static_cast<int>(x) < shot.width; x += 8) {
      ++all;
      red += is_red(shot.at(static_cast<int>(x), static_cast<int>(y))) ? 1 : 0;
    }
  }
  return all ? static_cast<double>(red) / all : 0.0;
}

// The window's pixels as an opaque RGBA picture.
std::vector<std::uint8_t> rgba_of(const WindowImage& shot) {
  std::vector<std::uint8_t> out;
  out.reserve(shot.pixels.size() * 4);
  for (const auto p : shot.pixels) {
    out.push_back(static_cast<std::uint8_t>(WindowImage::red(p)));
    out.push_back(static_cast<std::uint8_t>(WindowImage::green(p)));
    out.push_back(static_cast<std::uint8_t>(WindowImage::blue(p)));
    out.push_back(255);
  }
  return out;
}

// The red sphere as an SPZ version 4 file: 12 fractional bits, scale byte 160 (1.0), red byte
// 255, opacity 255, the identity rotation.
std::string red_sphere_spz() {
  SpzContent c;
  const auto points = red_sphere_points();
  c.count = static_cast<std::uint32_t>(points.size());
  for (const auto& p : points)
    for (float v : p) c.positions += spz_fixed24(v, 12);
  c.opacities.assign(points.size(), '\xFF');
  for (std::size_t i = 0; i < points.size(); ++i) c.colors += std::string("\xFF\x00\x00", 3);
  c.scales.assign(points.size() * 3, '\xA0');
  for (std::size_t i = 0; i < points.size(); ++i) c.rotations += spz_rotation_word(3);
  return spz_v4_file(c);
}

// The red sphere as a GLB: one point primitive with COLOR_0 under a translated node.
std::string red_sphere_glb() {
  SplatPrimitive p;
  p.positions = red_sphere_points();
  for (std::size_t i = 0; i < p.positions.size(); ++i) {
    p.scales.push_back({1, 1, 1});
    p.rotations.push_back({0, 0, 0, 1});
    p.opacities.push_back(1);
    p.colors.push_back({1, 0, 0, 1});
  }
  GltfBuilder b;
  const int child = b.node({{"mesh", b.mesh(p)}});
  b.doc["scenes"] = {{{"nodes", {b.node({{"translation", {3, 0, 0}}, {"children", {child}}})}}}};
  b.finish();
  return glb_file(b.doc, b.bin);
}

// Waits until much of the middle of the front wall's viewport is red; keeps the window's picture
// in the test's output folder when it is not.
void expect_red_front_wall(const std::string& window, const profile::RoomProfile& room,
                           const std::string& name, RuntimeProcess& rt) {
  std::optional<WindowImage> shot;
  for (const auto& s : room.surfaces) {
    if (s.role != profile::SurfaceRole::FrontWall) continue;
    const auto& v = s.viewport_rect;
    const auto centre = [&] { return red_share(*shot, v.x + v.w / 3, v.y + v.h / 3, v.w / 3, v.h / 3); };
    const bool red = wait_until(
        [&] {
          shot = capture_window(window);
          return shot && centre() > 0.3;
        },
        30s);
    EXPECT_TRUE(red) << name << rt.console();
    if (!red && shot) {
      const fs::path out = fs::path(::testing::TempDir()) / ("splat_load_" + name + ".png");
      write_bytes(out, encode_png(rgba_of(*shot), static_cast<std::uint32_t>(shot->width),
                                  static_cast<std::uint32_t>(shot->height)));
      ADD_FAILURE() << "window picture in " << out << ", red share " << centre();
    }
  }
}

class SplatLoad : public RoomProgramTest {};

TEST_F(SplatLoad, ALocalSceneIsAnsweredReportedAndProjected) {
  const fs::path scene = tmp.path() / "room.ply";
  write_text(scene, red_sphere_ply());

  // The answer is the record, byte for byte; only its load time is the program's own.
  const auto load = http_call(port, "POST", "/api/v1/splats/load", key,
                              nlohmann::json{{"input", "  " + scene.string() + "  "}}.dump(), 60s);
  ASSERT_EQ(load.status, 200u) << load.body << rt->console();
  EXPECT_EQ(load.content_type, "application/json");
  const auto loaded_at = nlohmann::json::parse(load.body)["loaded_at_unix_ms"].get<std::uint64_t>();
  const std::string path = nlohmann::json(scene.string()).dump();
  EXPECT_EQ(load.body,
            R"({"provider":"super_splat","id":)" + path + R"(,"title":"room.ply","source_url":)" + path +
                R"(,"embed_url":"","native_projection_available":true,"projection_status":"native_loaded",)"
                R"("projection_message":"Native Gaussian splat projection is active on the renderer.",)"
                R"("loaded_at_unix_ms":)" +
                std::to_string(loaded_at) + "}");

  const auto state = http_call(port, "GET", "/api/v1/splats/state", key);
  EXPECT_EQ(state.status, 200u);
  EXPECT_EQ(state.body, R"({"active":)" + load.body + "}");
  const auto status = http_call(port, "GET", "/api/v1/status", key);
  ASSERT_EQ(status.status, 200u) << status.body;
  EXPECT_NE(status.body.find(R"("live_scene":)" + load.body), std::string::npos) << status.body;

  // The viewer stands inside the sphere of red splats: the front wall is red.
  EXPECT_TRUE(rt->wait_for_log("Gaussian splat scene loaded: 1152 splats (ply)", 20s)) << rt->console();
  expect_red_front_wall(window, room, "ply", *rt);

  const auto unload = http_call(port, "POST", "/api/v1/splats/unload", key);
  EXPECT_EQ(unload.body, R"({"active":null})");
  shut_down();
}

TEST_F(SplatLoad, SpzSsprojAndGlbFilesOfOneCloudAreEachProjected) {
  write_text(tmp.path() / "room.spz", red_sphere_spz());
  write_zip(tmp.path() / "room.ssproj",
            {{"document.json", R"({"splats": [{"name": "walls"}, {"name": "more"}]})"},
             {"splat_0.ply", red_sphere_ply()},
             {"splat_1.ply", red_sphere_ply(4, 8)}});
  write_text(tmp.path() / "room.glb", red_sphere_glb());

  const struct {
    std::string file;
    std::string loaded;  // the loop's log line for the scene
  } scenes[] = {
      {"room.spz", "Gaussian splat scene loaded: 1152 splats (spz)"},
      {"room.ssproj", "Gaussian splat scene loaded: 1184 splats (ssproj)"},
      {"room.glb", "Gaussian splat scene loaded: 1152 splats (gltf_khr_gaussian_splatting)"},
  };
  for (const auto& scene : scenes) {
    SCOPED_TRACE(scene.file);
    const auto load = http_call(port, "POST", "/api/v1/splats/load", key,
                                nlohmann::json{{"input", (tmp.path() / scene.file).string()}}.dump(), 60s);
    ASSERT_EQ(load.status, 200u) << load.body << rt->console();
    EXPECT_EQ(nlohmann::json::parse(load.body)["title"], scene.file);
    EXPECT_TRUE(rt->wait_for_log(scene.loaded, 20s)) << rt->console();
    expect_red_front_wall(window, room, scene.file, *rt);
  }

  shut_down();
}

}  // namespace
}  // namespace ostrel::test
