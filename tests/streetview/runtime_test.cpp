// The real program: the status push carries the full Street View record from start, no cache
// folder is made, a Street View address that is no web address stops start-up, and map links
// sent on the WebSocket put the stitched panorama from the loopback imagery fake on the walls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/imagery_server.h"
#include "profile/profile.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/window_harness.h"
#include "support/ws_support.h"
#include "wizard/wizard.h"

namespace ostrel::streetview {
namespace {

using namespace std::chrono_literals;

TEST(StreetViewRuntime, StatusPushCarriesTheWholeRecordAndNoCacheFolderIsMade) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  test::write_text(data / "config.json",
                   R"({"rest_bind_address": "::1", "streetview_rpc_url": "http://imagery.invalid:9"})");
  test::RuntimeOptions options;
  options.env = {{"SDL_AUDIODRIVER", "dummy"}};
  auto rt = test::RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();

  api::wstest::WsClient client(rt.port());
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();
  ASSERT_TRUE(client.send(R"({"cmd":"yaw","value":45})"));
  std::optional<nlohmann::json> push;
  for (int i = 0; i < 50 && !push; ++i) {
    auto text = client.read(30s);
    ASSERT_TRUE(text) << client.error().message() << "\n" << rt.console();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("type", "") == "state") push = std::move(j);
  }
  ASSERT_TRUE(push);
  const nlohmann::json& sv = (*push)["streetview"];
  ASSERT_TRUE(sv.is_object()) << push->dump();
  EXPECT_EQ(sv.size(), 12u);
  EXPECT_EQ(sv["active"], false);
  EXPECT_EQ(sv["cached_count"], 0);
  EXPECT_EQ(sv["loading"], false);
  EXPECT_EQ(sv["quality"], "dynamic");
  EXPECT_EQ(sv["links"], nlohmann::json::array());
  EXPECT_TRUE(sv["pano_id"].is_null());
  const nlohmann::json& trace = sv["nav_debug"];
  ASSERT_TRUE(trace.is_object());
  EXPECT_EQ(trace.size(), 17u);
  EXPECT_EQ(trace["updated_at_ms"], 0);
  EXPECT_EQ(trace["outcome"], "");
  EXPECT_TRUE(trace["projected"].is_null());
  EXPECT_EQ(trace["center_heading"], 0.0);

  rt.terminate();
  EXPECT_TRUE(rt.wait_exit(20s).has_value());
  EXPECT_TRUE(std::filesystem::exists(data / "logs"));
  EXPECT_FALSE(std::filesystem::exists(data / "streetview_cache"));
}

TEST(StreetViewRuntime, AStreetViewAddressThatIsNoWebAddressStopsStartUp) {
  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  test::write_text(data / "config.json",
                   R"({"rest_bind_address": "::1", "streetview_tile_url": "ftp://tiles"})");
  auto rt = test::RuntimeProcess::start(data, {.env = {{"SDL_AUDIODRIVER", "dummy"}}});
  const auto code = rt.wait_exit(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  const std::string out = rt.console() + rt.stdout_text();
  EXPECT_NE(out.find("Failed to build StreetView HTTP client"), std::string::npos) << out;
  EXPECT_NE(out.find("streetview_tile_url is not an http or https address: ftp://tiles"), std::string::npos)
      << out;
}

// The next message of the connection that `accept` takes; nullopt when none came in time.
std::optional<nlohmann::json> next_message(api::wstest::WsClient& client,
                                           const std::function<bool(const nlohmann::json&)>& accept,
                                           std::vector<nlohmann::json>* errors = nullptr) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto text = client.read(30s);
    if (!text) return std::nullopt;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (errors && j.is_object() && j.value("type", "") == "error") errors->push_back(j);
    if (accept(j)) return j;
  }
  return std::nullopt;
}

using FakePanoPosition = std::pair<double, double>;

bool is_error(const nlohmann::json& j) { return j.is_object() && j.value("type", "") == "error"; }

std::function<bool(const nlohmann::json&)> state_showing(const std::string& pano_id) {
  return [pano_id](const nlohmann::json& j) {
    return j.is_object() && j.value("type", "") == "state" && j["streetview"].is_object() &&
           j["streetview"]["pano_id"] == pano_id;
  };
}

// A data folder with the three-wall room (1920 wide: quality 1, zoom 3; forward 0) whose outside
// Street View services are the imagery fake.
void write_room_on_imagery(const std::filesystem::path& data, const test::ImageryServer& imagery) {
  std::filesystem::create_directories(data / "profiles");
  const auto room = wizard::three_wall_room_profile();
  test::write_text(data / "profiles" / (room.id.to_string() + ".json"),
                   profile::write_room_profile_text(room));
  test::write_text(data / "config.json",
                   fmt::format(R"({{"rest_bind_address": "::1", "streetview_rpc_url": "{0}",
                                   "streetview_tile_url": "{0}", "streetview_photo_url": "{0}",
                                   "geocoder_url": "{0}", "test_resolve_overrides": ["{1}"]}})",
                               imagery.base_url(), imagery.client_options().resolve_overrides.at(0)));
}

TEST(StreetViewRuntime, MapLinksOnTheWebSocketShowTheStitchedPanoramaOnTheWalls) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  test::ImageryServer imagery;
  imagery.add_pano({.pano_id = "frontpano01", .lat = 1, .lng = 1, .heading = 0});
  imagery.add_pano({.pano_id = "eiffelpano1", .lat = 48.8584, .lng = 2.2945, .heading = 30});
  imagery.add_pano({.pano_id = "slowpano001", .lat = -20, .lng = -20});
  imagery.set_tile("slowpano001", 3, 0, 0, test::FakeTile{.delay = 3s});

  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  write_room_on_imagery(data, imagery);
  auto rt = test::RuntimeProcess::start(data, {.env = {{"SDL_AUDIODRIVER", "dummy"}}});
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();
  api::wstest::WsClient client(rt.port());
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();

  // Neither a panorama nor a position: one error reply.
  ASSERT_TRUE(client.send(R"({"cmd":"MapsUrl","url":"https://www.google.com/maps/place/Somewhere"})"));
  auto refused = next_message(client, is_error);
  ASSERT_TRUE(refused) << rt.console();
  EXPECT_EQ(refused->dump(),
            R"({"msg":"Maps URL must contain a Street View pano or coordinates","type":"error"})");

  // A panorama by id: stitched, cached, shown on the walls, reported in the push.
  ASSERT_TRUE(client.send(
      R"({"cmd":"MapsUrl","url":"https://www.google.com/maps/@1,1,3a,75y/data=!3m6!1e1!3m4!1sfrontpano01!2e0"})"));
  ASSERT_TRUE(rt.wait_for_log("Street View pano loaded: frontpano01", 60s)) << rt.console();
  auto shown = next_message(client, state_showing("frontpano01"));
  ASSERT_TRUE(shown) << rt.console();
  EXPECT_EQ((*shown)["streetview"]["active"], true);
  EXPECT_EQ((*shown)["streetview"]["loading"], false);

  // The front wall (the middle viewport) looks at the picture's centre: tile column 3 left of the
  // wall's centre, column 4 right of it.
  auto id = test::find_projection_window(20s);
  ASSERT_TRUE(id);
  const auto near_column = [](std::uint32_t p, std::uint32_t column) {
    const test::Rgb want = test::ImageryServer::default_colour(column, 1, 3);
    return test::WindowImage::alpha(p) == 255 && std::abs(test::WindowImage::red(p) - want.r) <= 12 &&
           std::abs(test::WindowImage::blue(p) - want.b) <= 12;
  };
  std::optional<test::WindowImage> shot;
  const bool centred = test::wait_until(
      [&] {
        shot = test::capture_window(*id);
        return shot && near_column(shot->at(960 - 60, 500), 3) && near_column(shot->at(960 + 60, 500), 4);
      },
      20s);
  EXPECT_TRUE(centred) << (shot ? fmt::format("{:08x} {:08x}", shot->at(900, 500), shot->at(1020, 500))
                                : std::string("no capture"));

  // A position with a heading: the viewer faces compass heading 90 on the panorama found there.
  ASSERT_TRUE(
      client.send(R"({"cmd":"MapsUrl","url":"https://www.google.com/maps/@48.8584,2.2945,3a,75y,90h,80t"})"));
  ASSERT_TRUE(rt.wait_for_log("Street View pano loaded: eiffelpano1", 60s)) << rt.console();
  // A push sent before the turn reached the loop may still show the old view; the turn's own
  // push and every later one face 90.
  const auto facing_east = [](const nlohmann::json& j) {
    return state_showing("eiffelpano1")(j) && j["streetview"]["view_heading"].is_number() &&
           std::fabs(j["streetview"]["view_heading"].get<double>() - 90.0) < 1e-3;
  };
  EXPECT_TRUE(next_message(client, facing_east)) << rt.console();

  // A failed load is told to the connection that asked.
  ASSERT_TRUE(client.send(R"({"cmd":"MapsUrl","url":"x/data=!1snosuchpano1!2e0"})"));
  auto failed = next_message(client, is_error);
  ASSERT_TRUE(failed) << rt.console();
  EXPECT_EQ((*failed)["msg"],
            "Street View: All 32 tiles returned 404 — pano nosuchpano1 is inaccessible (indoor/unavailable)");

  // A link during a slow load is dropped without a reply; once the load is done links are
  // answered again.
  const std::size_t sent = imagery.requests().size();
  ASSERT_TRUE(client.send(R"({"cmd":"MapsUrl","url":"x/data=!1sslowpano001!2e0"})"));
  ASSERT_TRUE(imagery.wait_for_requests(sent + 10));  // the metadata and the first tiles: loading
  ASSERT_TRUE(client.send(R"({"cmd":"MapsUrl","url":"no position at all"})"));
  ASSERT_TRUE(rt.wait_for_log("Street View pano loaded: slowpano001", 60s)) << rt.console();
  // A message that is no command is answered at once: the first error is this one.
  ASSERT_TRUE(client.send(R"({"cmd":"MapsUrl"})"));
  auto next_error = next_message(client, is_error);
  ASSERT_TRUE(next_error) << rt.console();
  EXPECT_NE((*next_error)["msg"].get<std::string>().find("missing field `url`"), std::string::npos)
      << next_error->dump();

  rt.terminate();
  EXPECT_TRUE(rt.wait_exit(20s).has_value());
}

// The pushed state whose trace has ended as `outcome`.
std::function<bool(const nlohmann::json&)> trace_ended(const std::string& outcome) {
  return [outcome](const nlohmann::json& j) {
    return j.is_object() && j.value("type", "") == "state" && j["streetview"].is_object() &&
           j["streetview"]["nav_debug"]["outcome"] == outcome;
  };
}

// A panorama `meters` north of (lat, lng).
FakePanoPosition north_of(double lat, double lng, double meters) {
  const auto [la, ln] = destination_point(lat, lng, 0.0, meters);
  return {la, ln};
}

TEST(StreetViewRuntime, AddressesStepsAndHoldsOnTheRealProgram) {
  test::PrivateDisplay display;
  if (!display.ok()) GTEST_SKIP() << "no X server: " << display.error();
  // A street running north: start, 25 m on, 25 m further; each links its neighbours.
  constexpr double kLat = 48.8584, kLng = 2.2945;
  const auto [lat1, lng1] = north_of(kLat, kLng, 25);
  const auto [lat2, lng2] = north_of(lat1, lng1, 25);
  test::FakePano start{.pano_id = "startpano01", .lat = kLat, .lng = kLng, .heading = 0};
  test::FakePano ahead{.pano_id = "aheadpano01", .lat = lat1, .lng = lng1, .heading = 40};
  test::FakePano further{.pano_id = "aheadpano02", .lat = lat2, .lng = lng2, .heading = 40};
  start.neighbours = {test::ImageryServer::neighbour(ahead)};
  ahead.neighbours = {test::ImageryServer::neighbour(start), test::ImageryServer::neighbour(further)};
  further.neighbours = {test::ImageryServer::neighbour(ahead)};
  test::ImageryServer imagery;
  for (const auto& p : {start, ahead, further}) imagery.add_pano(p);

  test::TempDir tmp;
  const auto data = tmp.path() / "data";
  write_room_on_imagery(data, imagery);
  auto rt = test::RuntimeProcess::start(data, {.env = {{"SDL_AUDIODRIVER", "dummy"}}});
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", rt.port()), 20s))
      << rt.console();
  api::wstest::WsClient client(rt.port());
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();
  const auto reply_to = [&](const std::string& command) -> std::string {
    if (!client.send(command)) return "not sent";
    auto error = next_message(client, is_error);
    return error ? (*error)["msg"].get<std::string>() : "no reply";
  };

  // The geocoder's answers that load nothing.
  EXPECT_EQ(reply_to(R"({"cmd":"Maps","address":"Nowhere"})"), "Maps lookup returned no results");
  imagery.set_geocoder_answer({200, R"([{"lat":48.8584,"lon":"2.2945","display_name":"Paris"}])"});
  EXPECT_EQ(reply_to(R"({"cmd":"maps","address":"Paris"})"), "Maps lookup returned invalid latitude");
  EXPECT_EQ(reply_to(R"({"cmd":"Nav","direction":"sideways"})"), "Invalid navigation direction: sideways");

  // A hit: the panorama nearest to it is shown.
  imagery.set_geocoder_answer(
      {200, fmt::format(R"([{{"lat":"{}","lon":"{}","display_name":"Paris"}}])", kLat, kLng + 0.00005)});
  ASSERT_TRUE(client.send(R"({"cmd":"Maps","address":"Tour Eiffel, Paris"})"));
  ASSERT_TRUE(next_message(client, state_showing("startpano01"))) << rt.console();
  const auto geocoded = imagery.requests();
  EXPECT_TRUE(std::any_of(geocoded.begin(), geocoded.end(), [](const test::LoggedRequest& r) {
    return r.target == "/search?q=Tour%20Eiffel%2C%20Paris&format=json&limit=1";
  }));

  // Forward: the linked neighbour ahead, found by the projected lookup; the viewer still faces
  // north (the centre heading before the step) on a panorama that faces 40.
  ASSERT_TRUE(client.send(R"({"cmd":"Nav","direction":"forward"})"));
  auto stepped = next_message(client, trace_ended("loaded aheadpano01"));
  ASSERT_TRUE(stepped) << rt.console();
  const nlohmann::json& sv = (*stepped)["streetview"];
  EXPECT_EQ(sv["pano_id"], "aheadpano01");
  EXPECT_EQ(sv["nav_debug"]["source"], "websocket");
  EXPECT_EQ(sv["nav_debug"]["center_heading"], 0.0);
  EXPECT_EQ(sv["nav_debug"]["projected"]["accepted"], true);
  EXPECT_EQ(sv["nav_debug"]["chosen_source"], "projected");
  EXPECT_NEAR(sv["view_heading"].get<double>(), 0.0, 1e-4);
  EXPECT_NEAR((*stepped)["yaw"].get<double>(), 40.0, 1e-4) << stepped->dump();

  // Left: nothing there and the link back is 90 degrees off; the yaw stays.
  ASSERT_TRUE(client.send(R"({"cmd":"Nav","direction":"left"})"));
  auto stuck = next_message(client, trace_ended("no destination near 270.0°"));
  ASSERT_TRUE(stuck) << rt.console();
  EXPECT_EQ((*stuck)["streetview"]["pano_id"], "aheadpano01");
  EXPECT_NEAR((*stuck)["streetview"]["view_heading"].get<double>(), 0.0, 1e-4);

  // Holds on the walls: a click and a press that moves 30 px do nothing; a press held still for
  // a second and a half steps forward once. The click's press and release leave together, so the
  // X server (slow at times on a loaded machine) gives them one time, as the window loop judges a
  // hold by the server's times; the hold is twice the time a hold takes.
  auto window = test::find_projection_window(20s);
  ASSERT_TRUE(window);
  const auto xdo = [](std::vector<std::string> args) { ASSERT_TRUE(test::run_tool("xdotool", args)); };
  // The pointer rests a moment where it arrives, as a hand's does, so that the overlay has seen
  // it there before the press.
  xdo({"mousemove", "--sync", "960", "500", "sleep", "0.3", "mousedown", "1", "mouseup", "1"});
  xdo({"mousemove", "--sync", "900", "500", "sleep", "0.3", "mousedown", "1", "mousemove_relative", "30", "0",
       "sleep", "1", "mouseup", "1"});
  xdo({"mousemove", "--sync", "960", "500", "sleep", "0.3", "mousedown", "1", "sleep", "1.5", "mouseup",
       "1"});
  auto held = next_message(client, trace_ended("loaded aheadpano02"));
  ASSERT_TRUE(held) << rt.console();
  EXPECT_EQ((*held)["streetview"]["nav_debug"]["source"], "double_tap");
  EXPECT_EQ((*held)["streetview"]["nav_debug"]["max_deviation_deg"], 60.0);
  ASSERT_TRUE(rt.wait_for_log("Street View pano loaded: aheadpano02", 30s)) << rt.console();
  std::size_t begun = 0;
  const std::string console = rt.console();
  for (auto at = console.find("begin source=double_tap"); at != std::string::npos;
       at = console.find("begin source=double_tap", at + 1))
    ++begun;
  EXPECT_EQ(begun, 1u) << console;

  rt.terminate();
  EXPECT_TRUE(rt.wait_exit(20s).has_value());
}

}  // namespace
}  // namespace ostrel::streetview
