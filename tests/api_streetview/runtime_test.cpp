// The real program's Street View routes: a fresh start answers the empty records byte for byte,
// and a goto, a step and a cache clear against the loopback imagery fake reach the walls.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_streetview/routes_fixture.h"
#include "profile/profile.h"
#include "support/runtime_process.h"
#include "support/window_harness.h"
#include "wizard/wizard.h"

namespace ostrel::api::svtest {
namespace {

TEST(StreetViewRoutesRuntime, AFreshProgramAnswersTheEmptyRecordsAndLoadsThroughTheRoutes) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::ImageryServer imagery;
  const auto ahead = pano_from_start("aheadpano01", 0, 30, 90);
  test::FakePano start{
      .pano_id = "startpano01", .lat = kStartLat, .lng = kStartLng, .heading = 0, .tile_sizes = kOneTile};
  start.neighbours.push_back(test::ImageryServer::neighbour(ahead));
  imagery.add_pano(start);
  imagery.add_pano(ahead);

  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data / "profiles");
  const auto room = wizard::three_wall_room_profile();
  test::write_text(data / "profiles" / (room.id.to_string() + ".json"),
                   profile::write_room_profile_text(room));
  test::write_text(data / "config.json",
                   fmt::format(R"({{"rest_bind_address": "::1", "streetview_rpc_url": "{0}",
                                   "streetview_tile_url": "{0}", "streetview_photo_url": "{0}",
                                   "geocoder_url": "{0}", "test_resolve_overrides": ["{1}"]}})",
                               imagery.base_url(), imagery.client_options().resolve_overrides.at(0)));
  auto rt = test::RuntimeProcess::start(data, {.env = {{"SDL_AUDIODRIVER", "dummy"}}});
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();
  const auto call = [&](std::string_view method, std::string_view target,
                        std::optional<std::string> body = std::nullopt) {
    return test::http_call(rt.port(), method, target, "", std::move(body), std::chrono::seconds(60));
  };

  const auto state = call("GET", "/api/v1/streetview/state");
  EXPECT_EQ(state.status, 200u);
  EXPECT_EQ(state.body,
            R"({"active":false,"pano_id":null,"lat":null,"lng":null,"heading":null,"view_heading":null,)"
            R"("date":null,"links":[],"loading":false,"cached_count":0,"quality":"dynamic","nav_debug":{)"
            R"("updated_at_ms":0,"source":"","direction":"","current_pano_id":null,"current_lat":null,)"
            R"("current_lng":null,"current_heading":null,"center_heading":0.0,"target_heading":0.0,)"
            R"("max_deviation_deg":0.0,"links":[],"projected":null,"chosen_pano_id":null,)"
            R"("chosen_heading":null,"chosen_delta":null,"chosen_source":null,"outcome":""}})");
  EXPECT_EQ(call("GET", "/api/v1/streetview/links").body, "[]");

  const auto went =
      call("POST", "/api/v1/streetview/goto", fmt::format(R"({{"lat":{},"lng":{}}})", kStartLat, kStartLng));
  ASSERT_EQ(went.status, 200u) << went.body << rt.console();
  EXPECT_EQ(nlohmann::json::parse(went.body)["pano_id"], "startpano01");
  EXPECT_TRUE(rt.wait_for_log("Street View pano loaded: startpano01", 30s)) << rt.console();
  const auto links = nlohmann::json::parse(call("GET", "/api/v1/streetview/links").body);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["pano_id"], "aheadpano01");

  const auto stepped = call("POST", "/api/v1/streetview/navigate", R"({"direction":"forward"})");
  ASSERT_EQ(stepped.status, 200u) << stepped.body << rt.console();
  EXPECT_TRUE(rt.wait_for_log("Street View pano loaded: aheadpano01", 30s)) << rt.console();
  EXPECT_NEAR(nlohmann::json::parse(stepped.body)["view_heading"].get<double>(), 0.0, 1e-3);

  EXPECT_EQ(call("POST", "/api/v1/streetview/clear_cache").body, "null");
  const auto after = nlohmann::json::parse(call("GET", "/api/v1/streetview/state").body);
  EXPECT_EQ(after["active"], true);
  EXPECT_EQ(after["cached_count"], 0);
}

}  // namespace
}  // namespace ostrel::api::svtest
