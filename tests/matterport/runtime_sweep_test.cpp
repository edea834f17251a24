// The real program with the TLS fake as the Model API, the viewer and the asset hosts: a stored
// SDK key, a sweep whose six faces are projected (the front wall shows face 1), then a sweep
// that cannot be had, after which the walls keep the picture they showed.
#include "matterport/route_fixture.h"

#include <cmath>
#include <filesystem>

#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/window_harness.h"
#include "wizard/wizard.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(MatterportRuntime, ASweepIsProjectedAndAnUnavailableOneKeepsThePicture) {
  PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  CredentialEnv env;
  FileServer server(FileServerTls{{kModelApiHost, kViewerHost, kCdnHost}});
  std::vector<std::string> faces;
  for (int i = 0; i < 6; ++i) {
    const std::string path = fmt::format("/pan/2k/p1_skybox{}.png", i);
    server.serve(path, face_png(i, 64));
    faces.push_back(server.url_at(kCdnHost, path));
  }
  json graph = {{"data",
                 {{"model",
                   {{"id", kSid},
                    {"locations",
                     {{{"id", "l1"}, {"panos", {{{"id", "p1"}, {"skybox", {{"children", faces}}}}}}}}}}}}}};
  server.serve("/api/models/graph", graph.dump());

  TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data / "profiles");
  const auto room = wizard::three_wall_room_profile();
  write_text(data / "profiles" / (room.id.to_string() + ".json"), profile::write_room_profile_text(room));
  const std::string graph_url = server.url_at(kModelApiHost, "/api/models/graph");
  json config = {{"rest_bind_address", "::1"},
                 {"matterport_viewer_origin", fmt::format("https://{}:{}", kViewerHost, server.port())},
                 {"matterport_asset_domains", {"assets.test"}},
                 {"matterport_model_api_url", graph_url},
                 {"test_ca_file", server.ca_file().string()},
                 {"test_resolve_overrides", server.resolve_overrides()}};
  write_text(data / "config.json", config.dump());
  const std::string secret = "tok-e2e-secret";
  auto rt =
      RuntimeProcess::start(data, {.env = {{"SDL_AUDIODRIVER", "dummy"}, {"MATTERPORT_API_TOKEN", secret}}});
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 60s))
      << rt.console();
  const std::string key = json::parse(read_text(data / "config.json"))["api_key"];

  EXPECT_EQ(http_call(rt.port(), "POST", "/api/v1/matterport/sdk-key", key, R"({"sdk_key":"  k1  "})").status,
            204u);
  EXPECT_EQ(json::parse(read_text(data / "config.json"))["matterport_sdk_key"], "k1");
  const auto capabilities = http_call(rt.port(), "GET", "/api/v1/matterport/capabilities", key);
  EXPECT_TRUE(capabilities.body.starts_with(
      fmt::format(R"({{"provider":"matterport","sdk_key_configured":true,"api_token_configured":true,)"
                  R"("official_model_api_endpoint":"{}","native_projection_available":true,)",
                  graph_url)))
      << capabilities.body;

  const auto loaded = http_call(rt.port(), "POST", "/api/v1/matterport/load-sweep", key,
                                json{{"sid", kSid}, {"sweep_id", "p1"}}.dump(), 60s);
  ASSERT_EQ(loaded.status, 200u) << loaded.body << rt.console();
  EXPECT_EQ(json::parse(loaded.body)["projection_status"], "native_sweep_loaded");
  ASSERT_TRUE(rt.wait_for_log("Applied live-scene image to renderer.", 60s)) << rt.console();

  auto id = find_projection_window(20s);
  ASSERT_TRUE(id);
  const auto shows_face_1 = [&](std::optional<WindowImage>& shot) {
    shot = capture_window(*id);
    if (!shot) return false;
    const std::uint32_t p = shot->at(960, 500);
    const auto want = face_colour(1);
    return WindowImage::alpha(p) == 255 && std::abs(WindowImage::red(p) - want[0]) <= 12 &&
           std::abs(WindowImage::blue(p) - want[2]) <= 12;
  };
  std::optional<WindowImage> shot;
  EXPECT_TRUE(wait_until([&] { return shows_face_1(shot); }, 20s))
      << (shot ? fmt::format("{:08x}", shot->at(960, 500)) : std::string("no capture"));

  // The next sweep cannot be had: the Model API refuses the token, the public metadata is gone.
  server.serve("/api/models/graph", "", {.status = 401});
  server.serve(fmt::format("/api/player/models/{}/files?type=3", kSid), "", {.status = 404});
  const auto missing = http_call(rt.port(), "POST", "/api/v1/matterport/load-sweep", key,
                                 json{{"sid", kSid}, {"sweep_id", "p2"}}.dump(), 60s);
  ASSERT_EQ(missing.status, 200u) << missing.body;
  const json info = json::parse(missing.body);
  EXPECT_EQ(info["projection_status"], "sdk_sweep_selected");
  EXPECT_TRUE(info["projection_message"].get<std::string>().starts_with(
      "SDK position selected, but Matterport sweep asset lookup returned HTTP 401 Unauthorized Public "
      "Showcase "
      "fallback could not read public asset metadata for sweep p2: "))
      << missing.body;
  ASSERT_TRUE(rt.wait_for_log("Retaining previous live-scene pixels after unavailable Matterport sweep", 30s))
      << rt.console();
  EXPECT_TRUE(shows_face_1(shot)) << (shot ? fmt::format("{:08x}", shot->at(960, 500))
                                           : std::string("no capture"));

  EXPECT_EQ(http_call(rt.port(), "POST", "/api/v1/shutdown", key).status, 202u);
  EXPECT_EQ(rt.wait_exit(30s), 0);
  const std::string console = rt.console();
  EXPECT_EQ(console.find(secret), std::string::npos);
  EXPECT_EQ(read_text(data / "config.json").find(secret), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
