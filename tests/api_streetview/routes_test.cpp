// The Street View routes over HTTP against the imagery fake: state and links, go to a location
// (with and without the road-connectivity check), go to a panorama or maps link, step
// navigation, cache clearing, and the loading flag across slow loads and clients that hang up.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "api_streetview/routes_fixture.h"
#include "support/api_handler.h"
#include "support/log_capture.h"

namespace ostrel::api::svtest {
namespace {

namespace fs = std::filesystem;

std::string error_body(std::string_view code, std::string_view message) {
  return test::envelope(code, message);
}

// The envelope's code and message, whatever else it carries.
std::pair<std::string, std::string> error_of(const test::HttpAnswer& a) {
  const auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return {"", a.body};
  return {j["error"].value("code", ""), j["error"].value("message", "")};
}

constexpr std::string_view kInitialState =
    R"({"active":false,"pano_id":null,"lat":null,"lng":null,"heading":null,"view_heading":null,)"
    R"("date":null,"links":[],"loading":false,"cached_count":0,"quality":"dynamic","nav_debug":{)"
    R"("updated_at_ms":0,"source":"","direction":"","current_pano_id":null,"current_lat":null,)"
    R"("current_lng":null,"current_heading":null,"center_heading":0.0,"target_heading":0.0,)"
    R"("max_deviation_deg":0.0,"links":[],"projected":null,"chosen_pano_id":null,"chosen_heading":null,)"
    R"("chosen_delta":null,"chosen_source":null,"outcome":""}})";

TEST_F(StreetViewRoutes, AFreshStateAndLinksAreTheEmptyRecords) {
  const auto st = call("GET", "/api/v1/streetview/state");
  EXPECT_EQ(st.status, 200u);
  EXPECT_EQ(st.content_type, "application/json");
  EXPECT_EQ(st.body, kInitialState);
  const auto links = call("GET", "/api/v1/streetview/links");
  EXPECT_EQ(links.status, 200u);
  EXPECT_EQ(links.body, "[]");
}

TEST_F(StreetViewRoutes, GotoLoadsTheNearestPanoramaWithinFiftyMetresAndListsItsLinks) {
  auto next = pano_from_start("nextpano001", 90, 20);
  auto start = test::FakePano{
      .pano_id = "startpano01", .lat = kStartLat, .lng = kStartLng, .heading = 42, .tile_sizes = kOneTile};
  start.neighbours.push_back(test::ImageryServer::neighbour(next));
  imagery.add_pano(start);
  imagery.add_pano(next);
  set_yaw(100);

  const auto a = call("POST", "/api/v1/streetview/goto", R"({"lat":10.00001,"lng":20.0})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = json_of(a);
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["pano_id"], "startpano01");
  EXPECT_EQ(j["loading"], false);
  ASSERT_TRUE(j["view_heading"].is_number());
  EXPECT_GE(j["view_heading"].get<double>(), 0.0);
  EXPECT_LT(j["view_heading"].get<double>(), 360.0);
  EXPECT_DOUBLE_EQ(j["view_heading"].get<double>(), 302.0);  // 0 + 42 - 100, folded
  EXPECT_EQ(requests_to("SingleImageSearch", "], 50]"), 1u);
  EXPECT_EQ(shown(), std::vector<std::string>{"startpano01"});
  EXPECT_FALSE(loading());

  const auto links = call("GET", "/api/v1/streetview/links");
  ASSERT_EQ(links.status, 200u);
  const auto l = json_of(links);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["pano_id"], "nextpano001");
  EXPECT_TRUE(l[0]["heading"].is_number());
  EXPECT_TRUE(l[0]["description"].is_null());
  EXPECT_EQ(links.body.find(R"({"pano_id":"nextpano001","heading":)"), 1u) << links.body;
}

TEST_F(StreetViewRoutes, TheQualityFollowsTheActiveMosaicWidth) {
  const std::pair<std::uint32_t, int> table[] = {{11520, 5}, {5760, 3}, {960, 2}};
  for (const auto& [width, zoom] : table) {
    set_mosaic_width(width);
    // Another panorama each time, so that none comes from the cache.
    const std::string id = fmt::format("qual{}pano", width);
    imagery.add_pano({.pano_id = id, .lat = 5 + width / 1e3, .lng = 5, .tile_sizes = kOneTile});
    const auto a =
        call("POST", "/api/v1/streetview/goto", fmt::format(R"({{"lat":{},"lng":5}})", 5 + width / 1e3));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(requests_to(fmt::format("panoid={}&x=0&y=0&zoom={}", id, zoom)), 1u) << width;
  }
}

TEST_F(StreetViewRoutes, RequireConnectedChecksTheLinkGraph) {
  test::LogCapture logs("debug");
  // No current panorama: refused before any search.
  auto a = call("POST", "/api/v1/streetview/goto", R"({"lat":10,"lng":20,"require_connected":true})");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, error_body("INVALID_REQUEST", "No active Street View pano to check road connectivity"));
  EXPECT_FALSE(loading());
  EXPECT_EQ(requests_to("SingleImageSearch"), 0u);

  const auto next = pano_from_start("nextpano001", 90, 30);
  start_with(0, {next});
  imagery.add_pano(pano_from_start("farpano0001", 0, 300));
  const auto metadata_before = requests_to("GetMetadata");

  // A direct link: accepted, and only the load itself reads metadata.
  a = call("POST", "/api/v1/streetview/goto",
           fmt::format(R"({{"lat":{},"lng":{},"require_connected":true}})", next.lat, next.lng));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(json_of(a)["pano_id"], "nextpano001");
  EXPECT_EQ(requests_to("GetMetadata") - metadata_before, 1u);
  EXPECT_EQ(shown(), std::vector<std::string>{"nextpano001"});

  // Off the graph: the neighbours are expanded, then the move is refused with the warning.
  const auto far = pano_from_start("farpano0001", 0, 300);
  a = call("POST", "/api/v1/streetview/goto",
           fmt::format(R"({{"lat":{},"lng":{},"require_connected":true}})", far.lat, far.lng));
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body,
            error_body("INVALID_REQUEST", "That Street View location is not connected to the current road"));
  EXPECT_EQ(
      logs.find("[streetview] rejected map goto nextpano001 -> farpano0001: candidate is not connected by "
                "immediate road links",
                log::Level::Warn)
          .size(),
      1u);
  EXPECT_EQ(current(), "nextpano001");
  EXPECT_FALSE(loading());
  EXPECT_TRUE(shown().empty());
}

TEST_F(StreetViewRoutes, PanoRefusesInputWithoutATargetAsNotFound) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "Provide pano_id or url"},
      {R"({"pano_id":null,"url":null})", "Provide pano_id or url"},
      {R"({"url":"https://www.google.com/maps/place/Somewhere"})",
       "Could not extract pano_id or coordinates from URL"},
      {R"({"url":"https://www.google.com/maps/@95,2,3a"})",
       "Could not extract pano_id or coordinates from URL"},
  };
  // Even while a load runs: the input is looked at first.
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  for (const auto& [body, message] : cases) {
    const auto a = call("POST", "/api/v1/streetview/pano", body);
    EXPECT_EQ(a.status, 404u) << body;
    EXPECT_EQ(a.body, error_body("CONTENT_NOT_FOUND", message)) << body;
  }
  EXPECT_TRUE(loading());
}

TEST_F(StreetViewRoutes, PanoByIdTakesOnlyTheHeadingOfTheLinkBesideIt) {
  test::LogCapture logs;
  imagery.add_pano({.pano_id = "linkpano001", .lat = 1, .lng = 1, .heading = 30, .tile_sizes = kOneTile});
  imagery.add_pano({.pano_id = "otherpano01", .lat = 2, .lng = 2, .heading = 10, .tile_sizes = kOneTile});
  const auto a = call(
      "POST", "/api/v1/streetview/pano",
      R"({"pano_id":"linkpano001","url":"https://www.google.com/maps/@2,2,3a,75y,90h,80t/data=!3m4!1sotherpano01!2e0"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = json_of(a);
  EXPECT_EQ(j["pano_id"], "linkpano001");
  EXPECT_NEAR(j["view_heading"].get<double>(), 90.0, 1e-4);
  EXPECT_EQ(requests_to("GetMetadata", "otherpano01"), 0u);
  EXPECT_EQ(requests_to("SingleImageSearch"), 0u);
  EXPECT_EQ(logs.find("[streetview] applied URL heading 90.0° -> yaw -60.0° (pano 30.0°, fwd 0.0°)").size(),
            1u);
  // The loop is the one writer of the view: the yaw reaches it just before the panorama.
  const auto turn = inbox.try_recv();
  ASSERT_TRUE(turn && turn->get_if<runtime::RuntimeCommand::SetYaw>());
  EXPECT_FLOAT_EQ(turn->get_if<runtime::RuntimeCommand::SetYaw>()->degrees, -60.0f);
  EXPECT_EQ(shown(), std::vector<std::string>{"linkpano001"});

  // A link with only a position: the panorama near it within 50 m, the fall-back logged.
  const auto b =
      call("POST", "/api/v1/streetview/pano", R"({"url":"https://www.google.com/maps/@2.00001,2,3a"})");
  ASSERT_EQ(b.status, 200u) << b.body;
  EXPECT_EQ(json_of(b)["pano_id"], "otherpano01");
  EXPECT_EQ(logs.find("[streetview] no pano in URL, falling back to geo search at 2.00001,2.00000").size(),
            1u);
  EXPECT_EQ(requests_to("SingleImageSearch", "], 50]"), 1u);

  // A load that fails: 404 with the core's text, and the flag is free again.
  const auto c = call("POST", "/api/v1/streetview/pano", R"({"pano_id":"nosuchpano1"})");
  EXPECT_EQ(c.status, 404u);
  EXPECT_EQ(error_of(c).first, "CONTENT_NOT_FOUND");
  EXPECT_TRUE(error_of(c).second.starts_with("Street View: ")) << c.body;
  EXPECT_FALSE(loading());
}

TEST_F(StreetViewRoutes, NavigateStepsAheadKeepingTheCompassHeading) {
  // Looking at 350 (pano heading 0, yaw 10): the neighbour 30 m along 350 is ahead.
  start_with(0, {pano_from_start("aheadpano01", 350, 30, 200), pano_from_start("behindpano1", 170, 30)});
  set_yaw(10);
  const auto a = call("POST", "/api/v1/streetview/navigate", R"({"direction":"  UP ","extra":1})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = json_of(a);
  EXPECT_EQ(j["pano_id"], "aheadpano01");
  EXPECT_NEAR(j["view_heading"].get<double>(), 350.0, 1e-3);
  EXPECT_EQ(j["loading"], false);
  const auto& trace = j["nav_debug"];
  EXPECT_EQ(trace["source"], "rest");
  EXPECT_EQ(trace["direction"], "up");
  EXPECT_EQ(trace["outcome"], "loaded aheadpano01");
  EXPECT_NE(a.body.find(R"("max_deviation_deg":80.0,)"), std::string::npos);
  EXPECT_EQ(shown(), std::vector<std::string>{"aheadpano01"});

  // Nothing to the left: 404 naming the normalised word, the trace closed, the flag clear.
  const auto left = call("POST", "/api/v1/streetview/navigate", R"({"direction":" Left"})");
  EXPECT_EQ(left.status, 404u);
  EXPECT_EQ(left.body, error_body("CONTENT_NOT_FOUND", "No link in direction 'left'"));
  EXPECT_TRUE(
      json_of(call("GET", "/api/v1/streetview/state"))["nav_debug"]["outcome"].get<std::string>().starts_with(
          "no destination near "));
  EXPECT_FALSE(loading());
}

TEST_F(StreetViewRoutes, NavigateRefusalsComeInTheirOrder) {
  // An invalid word names it as received, even while a load runs.
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });
  auto a = call("POST", "/api/v1/streetview/navigate", R"({"direction":" Sideways "})");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, error_body("INVALID_REQUEST", "Invalid Street View navigation direction ' Sideways '"));
  // A valid word while a load runs: already loading, although nothing is current.
  a = call("POST", "/api/v1/streetview/navigate", R"({"direction":"forward"})");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, error_body("INVALID_REQUEST", "Street View is already loading"));
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = false; });
  // Nothing current.
  a = call("POST", "/api/v1/streetview/navigate", R"({"direction":"forward"})");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, error_body("CONTENT_NOT_FOUND", "No active Street View panorama"));
  EXPECT_FALSE(loading());
  // The body reader refuses an object without the word.
  a = call("POST", "/api/v1/streetview/navigate", "{}");
  EXPECT_EQ(a.status, 422u);
  EXPECT_TRUE(a.body.starts_with(
      "Failed to deserialize the JSON body into the target type: missing field `direction`"))
      << a.body;
}

TEST_F(StreetViewRoutes, ASlowLoadRefusesOthersAndTheStateAnswersMeanwhile) {
  start_with(0, {pano_from_start("aheadpano01", 0, 30)});
  imagery.add_pano({.pano_id = "slowpano001", .lat = -20, .lng = -20, .tile_sizes = kOneTile});
  imagery.set_nearest_id("slowpano001", 2s);
  auto slow = std::async(std::launch::async,
                         [&] { return call("POST", "/api/v1/streetview/goto", R"({"lat":-20,"lng":-20})"); });
  ASSERT_TRUE(wait_for_request("SingleImageSearch"));

  const std::pair<std::string, std::string> others[] = {
      {"/api/v1/streetview/goto", R"({"lat":1,"lng":2})"},
      {"/api/v1/streetview/pano", R"({"pano_id":"aheadpano01"})"},
      {"/api/v1/streetview/navigate", R"({"direction":"forward"})"},
  };
  for (const auto& [target, body] : others) {
    const auto a = call("POST", target, body);
    EXPECT_EQ(a.status, 400u) << target;
    EXPECT_EQ(a.body, error_body("INVALID_REQUEST", "Street View is already loading")) << target;
  }
  const auto st = call("GET", "/api/v1/streetview/state");
  EXPECT_EQ(json_of(st)["loading"], true);
  EXPECT_EQ(json_of(st)["pano_id"], "startpano01");
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the state waited for the load";

  const auto done = slow.get();
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(json_of(done)["pano_id"], "slowpano001");
  const auto next = call("POST", "/api/v1/streetview/pano", R"({"pano_id":"aheadpano01"})");
  EXPECT_EQ(next.status, 200u) << next.body;
}

TEST_F(StreetViewRoutes, AClientThatHangsUpMidLoadFreesTheFlag) {
  imagery.add_pano({.pano_id = "slowpano001", .lat = -20, .lng = -20, .tile_sizes = kOneTile});
  imagery.add_pano({.pano_id = "quickpano01", .lat = 3, .lng = 3, .tile_sizes = kOneTile});
  imagery.set_nearest_id("slowpano001", 3s);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string body = R"({"lat":-20,"lng":-20})";
    boost::asio::write(
        socket, boost::asio::buffer(
                    fmt::format("POST /api/v1/streetview/goto HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                body.size(), body)));
    ASSERT_TRUE(wait_for_request("SingleImageSearch"));
    EXPECT_TRUE(loading());
  }  // the client closes its end while the search is still out
  const auto start = std::chrono::steady_clock::now();
  while (loading() && std::chrono::steady_clock::now() - start < 2s) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(loading()) << "the flag outlived the request";
  const auto next = call("POST", "/api/v1/streetview/pano", R"({"pano_id":"quickpano01"})");
  EXPECT_EQ(next.status, 200u) << next.body;
  EXPECT_EQ(current(), "quickpano01");
}

TEST_F(StreetViewRoutes, ClearCacheEmptiesTheCacheAndDeletesOnlyJpgFiles) {
  test::LogCapture logs;
  start_with(0, {});
  fs::create_directories(cache_dir());
  for (const char* name : {"a.jpg", "b.JPG", "c.jpeg", ".jpg", "noext", "d.jpg"})
    test::write_text(cache_dir() / name, "x");
  street_view.with_write([](streetview::StreetViewState& sv) { sv.loading = true; });  // served meanwhile

  const auto a = call("POST", "/api/v1/streetview/clear_cache", "{\"ignored\":true}");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, "null");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache_dir())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".jpg", "b.JPG", "c.jpeg", "noext"}));
  EXPECT_EQ(logs.find("Street View cache cleared").size(), 1u);
  EXPECT_EQ(logs.find("Street View tile cache cleared (2 files removed)").size(), 1u);

  const auto j = json_of(call("GET", "/api/v1/streetview/state"));
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["pano_id"], "startpano01");
  EXPECT_EQ(j["cached_count"], 0);
  EXPECT_EQ(j["loading"], true);

  // Without the folder: only the first line.
  fs::remove_all(cache_dir());
  EXPECT_EQ(call("POST", "/api/v1/streetview/clear_cache").body, "null");
  EXPECT_EQ(logs.find("Street View cache cleared").size(), 2u);
  EXPECT_EQ(logs.find("Street View tile cache cleared").size(), 1u);
}

}  // namespace
}  // namespace ostrel::api::svtest
