// The first slice of the product on the real program under a private X server: a picture stored
// in the library before start is loaded through the HTTP API, played over the WebSocket, shown
// on every wall of the projection window, turned by a yaw request, reported by the status route,
// and the program shuts down cleanly through the API with its settings saved.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/content.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/offscreen_frames.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"
#include "support/window_harness.h"
#include "support/ws_support.h"
#include "util/rfc3339.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kPanoW = 256;
constexpr std::uint32_t kPanoH = 128;
// Four vertical bands shifted by an eighth of the width, so that straight ahead (the middle
// column) and a quarter turn each fall inside one band.
constexpr std::array<Rgb, 4> kBands{{{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0}}};

Rgb colour_of(std::uint32_t pixel) {
  return {WindowImage::red(pixel), WindowImage::green(pixel), WindowImage::blue(pixel)};
}

// The window's pixel at the centre of each enabled wall's viewport (the window covers the
// mosaic one to one on the single test monitor).
std::vector<std::pair<profile::SurfaceRole, std::uint32_t>> wall_centres(const WindowImage& shot,
                                                                         const profile::RoomProfile& room) {
  std::vector<std::pair<profile::SurfaceRole, std::uint32_t>> out;
  for (const auto& s : room.surfaces) {
    if (!s.enabled) continue;
    const auto& v = s.viewport_rect;
    out.emplace_back(s.role, shot.at(static_cast<int>(v.x + v.w / 2), static_cast<int>(v.y + v.h / 2)));
  }
  return out;
}

bool is_band_colour(std::uint32_t pixel) {
  if (WindowImage::alpha(pixel) != 255) return false;
  for (const auto& band : kBands)
    if (near(colour_of(pixel), band)) return true;
  return false;
}

TEST(FirstSlice, LibraryPictureLoadedPlayedTurnedReportedAndShutDown) {
  PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data / "media");
  write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  const auto room = wizard::three_wall_room_profile();
  ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room)
                  .has_value());

  content::ContentItem item;
  item.id = Uuid::new_v4();
  item.title = "Four colours";
  item.local_path = (data / "media" / "four-colours.png").string();
  item.width = kPanoW;
  item.height = kPanoH;
  item.added_at = parse_rfc3339("2026-12-01T10:00:00Z").value();
  write_bytes(item.local_path,
              encode_png(banded_panorama(kPanoW, kPanoH, kBands, kPanoW / 8), kPanoW, kPanoH));
  ASSERT_TRUE(content::save_media_library(data, std::vector<content::ContentItem>{item}).has_value());
  const std::string id = item.id.to_string();

  RuntimeOptions options;
  options.env.emplace_back("SDL_AUDIODRIVER", "dummy");
  auto rt = RuntimeProcess::start(data, options);
  const auto port = rt.port();
  ASSERT_TRUE(rt.wait_for_log(
      msg("Projection window created in pill-only mode; waiting for dashboard/viewer activation."), 60s))
      << rt.console();
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", port), 20s)) << rt.console();
  const std::string key = nlohmann::json::parse(read_text(data / "config.json"))["api_key"];
  const auto window = find_projection_window(10s);
  ASSERT_TRUE(window) << rt.console();

  // The standalone mode publishes no shared frames: nothing to attach to.
  const auto frames = nlohmann::json::parse(http_call(port, "GET", "/api/v1/intuiface/state", key).body);
  EXPECT_EQ(frames["shared_texture_state"], "unavailable");
  EXPECT_EQ(frames["texture_format"], "");
  const auto attach = http_call(port, "POST", "/api/v1/intuiface/attach", key);
  EXPECT_EQ(attach.status, 400u);
  EXPECT_NE(attach.body.find("Shared textures are not published yet"), std::string::npos) << attach.body;

  // Load through the API: answered with the item, decoded in the background and staged.
  const auto load = http_call(port, "POST", "/api/v1/content/load", key, R"({"id":")" + id + R"("})");
  ASSERT_EQ(load.status, 200u) << load.body;
  EXPECT_TRUE(rt.wait_for_log(fmt::format("Loaded equirect image {}x{}", kPanoW, kPanoH), 30s))
      << rt.console();

  // Play over the WebSocket: the projection is shown with the panorama on every wall, the
  // middle column straight ahead on the front wall.
  api::wstest::WsClient ws(port);
  ASSERT_TRUE(ws.ok()) << ws.handshake_error().message();
  ASSERT_TRUE(ws.send(R"({"cmd":"play"})"));
  EXPECT_TRUE(rt.wait_for_log(msg("Projection window shown"), 20s)) << rt.console();
  const auto front_shows = [&](Rgb wanted) {
    return wait_until(
        [&] {
          const auto shot = capture_window(*window);
          if (!shot) return false;
          bool front = false;
          for (const auto& [role, pixel] : wall_centres(*shot, room)) {
            if (!is_band_colour(pixel)) return false;
            if (role == profile::SurfaceRole::FrontWall) front = near(colour_of(pixel), wanted);
          }
          return front;
        },
        20s);
  };
  EXPECT_TRUE(front_shows(kBands[2])) << rt.console();

  // A quarter turn through the API brings the neighbouring band to the front wall.
  const auto yaw = http_call(port, "POST", "/api/v1/view/yaw", key, R"({"degrees":90})");
  ASSERT_EQ(yaw.status, 204u) << yaw.body;
  EXPECT_TRUE(front_shows(kBands[1])) << rt.console();

  // The status reports the item, the playing state and the yaw.
  std::string status_text;
  EXPECT_TRUE(wait_until(
      [&] {
        const auto status = http_call(port, "GET", "/api/v1/status", key);
        status_text = status.body;
        return status.status == 200 && status_text.find(R"("state":"playing")") != std::string::npos &&
               status_text.find(R"("yaw_degrees":90.0)") != std::string::npos;
      },
      20s))
      << status_text;
  const auto status = nlohmann::json::parse(status_text);
  EXPECT_EQ(status["current_content_id"], id);
  EXPECT_EQ(status["current_content_title"], "Four colours");
  EXPECT_EQ(status["current_content_type"], "panoramic_image");

  // Shutdown through the API: accepted, logged, settings written, normal exit.
  const auto written_before = fs::last_write_time(data / "config.json");
  const auto bye = http_call(port, "POST", "/api/v1/shutdown", key);
  EXPECT_EQ(bye.status, 202u) << bye.body;
  EXPECT_TRUE(rt.wait_for_log(msg("Shutting down..."), 20s)) << rt.console();
  EXPECT_EQ(rt.wait_exit(15s), 0) << rt.console();
  EXPECT_GT(fs::last_write_time(data / "config.json"), written_before);
  EXPECT_EQ(nlohmann::json::parse(read_text(data / "config.json"))["api_key"], key);
}

}  // namespace
}  // namespace ostrel::test
