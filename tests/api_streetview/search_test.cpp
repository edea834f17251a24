// The place search route over HTTP against the geocoder of the imagery fake and the map site
// fake: the query rules, the limit sent, the answer as written, the second geocoder try after a
// pause that holds up no other request, and the maps page fallback with its failures.
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "api_streetview/routes_fixture.h"
#include "fakes/maps_site_server.h"
#include "support/api_handler.h"
#include "support/log_capture.h"

namespace ostrel::api::svtest {
namespace {

using test::FakeMapPlace;
using test::MapsSiteServer;

struct Search : StreetViewRoutes {
  MapsSiteServer maps;

  void SetUp() override {
    StreetViewRoutes::SetUp();
    auto endpoints = imagery.endpoints();
    endpoints.maps_site_url = maps.base_url();
    auto options = imagery.client_options();
    options.resolve_overrides.push_back(maps.resolve_override());
    auto client = streetview::make_streetview_client(endpoints, options);
    ASSERT_TRUE(client);
    street_view.with_write([&](streetview::StreetViewState& sv) { sv.client = *client; });
  }
  std::vector<test::LoggedRequest> geocoder_calls() const {
    std::vector<test::LoggedRequest> out;
    for (const auto& r : imagery.requests())
      if (r.target.starts_with("/search?")) out.push_back(r);
    return out;
  }
  // A search page whose data link leads to `places`.
  void serve_places(const std::vector<FakeMapPlace>& places) {
    maps.set_search_page({200, MapsSiteServer::page_with_links({"/maps/preview?pb=1&amp;tbm=map"})});
    maps.set_map_data({200, MapsSiteServer::map_data(places)});
  }
};

TEST_F(Search, BlankOrRepeatedQueriesAreRefused) {
  auto a = call("GET", "/api/v1/streetview/search?q=%20%20");
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, test::envelope("INVALID_REQUEST", "Search text is required"));
  for (std::string_view target :
       {"/api/v1/streetview/search?q=a&q=b", "/api/v1/streetview/search?q=a&limit=1&limit=2",
        "/api/v1/streetview/search?limit=2", "/api/v1/streetview/search?q=a&limit=-1"}) {
    a = call("GET", target);
    EXPECT_EQ(a.status, 400u) << target;
    EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string: ")) << a.body;
  }
  EXPECT_TRUE(geocoder_calls().empty());
}

TEST_F(Search, GeocoderMatchesAnswerInTheirOrderWithTheLimitSent) {
  imagery.set_geocoder_answer(
      {200, R"([{"lat":"2.5","lon":"3","display_name":"B","class":"place","importance":0.5},
    {"lat":"x","lon":"1","display_name":"dropped"},
    {"lat":"-1.25","lon":"1e2","display_name":"A","class":null,"type":"house","extra":[1]},
    {"lat":"2.5","lon":"3","display_name":"B","class":"place","importance":0.5}])"});
  const auto a = call("GET", "/api/v1/streetview/search?q=+Caf%C3%A9+Rouge%20");
  ASSERT_EQ(a.status, 200u) << a.body;
  const std::string b =
      R"({"display_name":"B","lat":2.5,"lng":3.0,"class_name":"place","place_type":null,"importance":0.5})";
  EXPECT_EQ(
      a.body,
      R"({"results":[)" + b +
          R"(,{"display_name":"A","lat":-1.25,"lng":100.0,"class_name":null,"place_type":"house","importance":null},)" +
          b + R"(],"count":3})");
  EXPECT_EQ(geocoder_calls().back().target,
            "/search?q=Caf%C3%A9%20Rouge&format=json&limit=8&addressdetails=0");

  const std::pair<std::string_view, std::string_view> limits[] = {{"&limit=20", "&limit=10&"},
                                                                  {"&limit=0", "&limit=1&"},
                                                                  {"&limit=10", "&limit=10&"},
                                                                  {"&limit=3&other=1&other=2", "&limit=3&"}};
  for (const auto& [given, sent] : limits) {
    ASSERT_EQ(call("GET", fmt::format("/api/v1/streetview/search?q=x{}", given)).status, 200u) << given;
    EXPECT_NE(geocoder_calls().back().target.find(sent), std::string::npos) << given;
  }
  EXPECT_TRUE(maps.requests().empty());
}

TEST_F(Search, UnreadableOrOversizedGeocoderAnswersAreNotFound) {
  const std::string unreadable =
      test::envelope("CONTENT_NOT_FOUND", "Failed to parse geocoding response: error decoding response body");
  for (std::string body :
       {std::string(R"([{"lat":"1","lon":"2"}])"), std::string(R"({"lat":"1"})"),
        R"([{"lat":"1","lon":"2","display_name":"A"}])" + std::string((8u << 20) + 1, ' ')}) {
    imagery.set_geocoder_answer({200, body});
    const auto a = call("GET", "/api/v1/streetview/search?q=x");
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, unreadable) << body.substr(0, 40);
  }
  EXPECT_TRUE(maps.requests().empty());
}

TEST_F(Search, AnEmptyGeocoderIsAskedAgainAfterAPauseThenTheMapSiteIsRead) {
  test::LogCapture logs;
  imagery.set_geocoder_answer({200, "[]"});
  maps.set_search_page(
      {200, MapsSiteServer::page_with_links({"/maps/_/ss/k=maps.m.css", "/maps/preview?x=1&amp;tbm=map"})});
  maps.set_map_data({200, MapsSiteServer::map_data({
                              {.name = "Gare du Nord",
                               .lat = 48.8809,
                               .lng = 2.3553,
                               .type = "Train station",
                               .address = "gare du nord, 75010 Paris"},
                              {.name = "Gare Nord annex", .lat = 48.88092, .lng = 2.35532},  // 0.00002° away
                              {.name = "Café", .lat = 48.0, .lng = 2.0},
                          })});
  auto search = std::async(std::launch::async,
                           [&] { return call("GET", "/api/v1/streetview/search?q=gare%20du+nord"); });

  // While the search waits for its second try the server answers other requests.
  ASSERT_TRUE(wait_for_request("/search?"));
  const auto state = call("GET", "/api/v1/streetview/state");
  EXPECT_EQ(state.status, 200u);
  EXPECT_EQ(geocoder_calls().size(), 1u) << "the state was answered during the pause";

  const auto a = search.get();
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body,
            R"({"results":[{"display_name":"gare du nord, 75010 Paris","lat":48.8809,"lng":2.3553,)"
            R"("class_name":"google_maps","place_type":"Train station","importance":null},)"
            R"({"display_name":"Café","lat":48.0,"lng":2.0,"class_name":"google_maps","place_type":null,)"
            R"("importance":null}],"count":2})");
  const auto calls = geocoder_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, calls[1].target);
  EXPECT_GE(calls[1].at - calls[0].at, std::chrono::milliseconds(500));

  const auto seen = maps.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/maps/search/gare%20du%20nord?ucbcb=1&hl=en&gl=uk");
  EXPECT_EQ(seen[1].target, "/maps/preview?x=1&tbm=map");
  for (const auto& r : seen) {
    EXPECT_NE(r.head.find("User-Agent: " + std::string(streetview::kStreetViewUserAgent)), std::string::npos);
    EXPECT_NE(r.head.find("Accept-Language: en-GB,en;q=0.9"), std::string::npos);
  }
  EXPECT_EQ(
      logs.find("[streetview] Nominatim returned 0 results for gare du nord; retrying once", log::Level::Warn)
          .size(),
      1u);
  EXPECT_EQ(logs.find("[streetview] Nominatim still empty for gare du nord; falling back to Google Maps",
                      log::Level::Warn)
                .size(),
            1u);
  EXPECT_EQ(logs.find("[streetview] Google Maps fallback returned 2 result(s) for gare du nord").size(), 1u);
}

TEST_F(Search, TheSecondGeocoderAnswerDecides) {
  // A hit on the second try is the answer; the map site is not read.
  imagery.set_geocoder_answers({{200, "[]"}, {200, R"([{"lat":"1","lon":"2","display_name":"Late"}])"}});
  auto a = call("GET", "/api/v1/streetview/search?q=x");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(json_of(a)["results"][0]["display_name"], "Late");
  // An unreadable second answer is the error of the search, although the first one was read.
  imagery.set_geocoder_answers({{503, ""}, {200, "not json"}});
  a = call("GET", "/api/v1/streetview/search?q=x");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, test::envelope("CONTENT_NOT_FOUND",
                                   "Failed to parse geocoding response: error decoding response body"));
  EXPECT_EQ(geocoder_calls().size(), 4u);
  EXPECT_TRUE(maps.requests().empty());
}

// A geocoder that is down is passed over for the map site; when that finds nothing either, the
// search fails with the geocoder's status rather than looking like a place without hits.
TEST_F(Search, AGeocoderThatIsDownFailsTheSearchUnlessTheMapSiteFindsPlaces) {
  imagery.set_geocoder_answer({503, "busy"});
  serve_places({});
  auto a = call("GET", "/api/v1/streetview/search?q=Nowhere");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, test::envelope("CONTENT_NOT_FOUND",
                                   "Geocoding service returned status: 503 Service Unavailable"));
  EXPECT_EQ(geocoder_calls().size(), 2u);
  serve_places({{.name = "Gare", .lat = 48.88, .lng = 2.35}});
  a = call("GET", "/api/v1/streetview/search?q=Nowhere");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(json_of(a)["count"], 1);
}

TEST_F(Search, FallbackFailuresAnswerAnEmptyListAndAreLogged) {
  imagery.set_geocoder_answer({200, "[]"});
  const std::string other_host = imagery.base_url() + "/maps/preview?tbm=map";
  struct Case {
    test::FakeAnswer page;
    test::FakeAnswer data;
    std::string failure;  // the start of the logged failure
  };
  const Case cases[] = {
      {{200, "<html><head></head></html>"}, {}, "Google Maps search response did not include map JSON link"},
      // A link to another host is passed over like one without "tbm=map".
      {{200, MapsSiteServer::page_with_links({other_host})},
       {},
       "Google Maps search response did not include map JSON link"},
      {{429, "slow"}, {}, "HTTP status client error (429 Too Many Requests) for url (http://maps.test:"},
      {{200, MapsSiteServer::page_with_links({"/maps/preview?tbm=map"})},
       {502, ""},
       "HTTP status server error (502 Bad Gateway)"},
      {{200, MapsSiteServer::page_with_links({"/maps/preview?tbm=map"})}, {200, ")]}'\n[1,"}, ""},
      {{200, MapsSiteServer::page_with_links({"/maps/preview?tbm=map"})},
       {200, MapsSiteServer::map_data({{.name = "A", .lat = 1, .lng = 1}}) + std::string(8u << 20, ' ')},
       "response body larger than 8388608 bytes"},
      {{200, MapsSiteServer::page_with_links({"/maps/preview?tbm=map"}) + std::string(8u << 20, ' ')},
       {},
       "response body larger than"},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    maps.set_search_page(c.page);
    maps.set_map_data(c.data);
    const auto a = call("GET", "/api/v1/streetview/search?q=Nowhere");
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, R"({"results":[],"count":0})");
    const auto failed =
        logs.find("[streetview] Google Maps search fallback failed for Nowhere: ", log::Level::Warn);
    ASSERT_EQ(failed.size(), 1u) << c.failure;
    EXPECT_TRUE(
        failed[0].starts_with("[streetview] Google Maps search fallback failed for Nowhere: " + c.failure))
        << failed[0].substr(0, 300);
    EXPECT_TRUE(logs.find("[streetview] Google Maps fallback also returned 0 results").empty());
  }
  EXPECT_EQ(requests_to("/maps/"), 0u) << "nothing was fetched from the other host";

  // Data without places: the fallback finished and found nothing.
  test::LogCapture logs;
  serve_places({});
  EXPECT_EQ(call("GET", "/api/v1/streetview/search?q=Nowhere").body, R"({"results":[],"count":0})");
  EXPECT_EQ(
      logs.find("[streetview] Google Maps fallback also returned 0 results for Nowhere", log::Level::Warn)
          .size(),
      1u);

  // A map site setting that is no http(s) address fails the fallback, not the search.
  auto endpoints = imagery.endpoints();
  endpoints.maps_site_url = "file:///etc";
  auto client = streetview::make_streetview_client(endpoints, imagery.client_options());
  ASSERT_TRUE(client);
  street_view.with_write([&](streetview::StreetViewState& sv) { sv.client = *client; });
  EXPECT_EQ(call("GET", "/api/v1/streetview/search?q=Nowhere").body, R"({"results":[],"count":0})");
  EXPECT_EQ(
      logs.find("fallback failed for Nowhere: maps_site_url is not an http or https address: file:///etc",
                log::Level::Warn)
          .size(),
      1u);
}

TEST_F(Search, TheFallbackKeepsAtMostTheLimit) {
  serve_places({{.name = "A", .lat = 1, .lng = 1},
                {.name = "B", .lat = 2, .lng = 2},
                {.name = "C", .lat = 3, .lng = 3}});
  const auto a = call("GET", "/api/v1/streetview/search?q=x&limit=0");
  ASSERT_EQ(a.status, 200u);
  EXPECT_EQ(json_of(a)["count"], 1);
  EXPECT_EQ(json_of(a)["results"][0]["display_name"], "A");
  EXPECT_EQ(json_of(call("GET", "/api/v1/streetview/search?q=x"))["count"], 3);
}

}  // namespace
}  // namespace ostrel::api::svtest
