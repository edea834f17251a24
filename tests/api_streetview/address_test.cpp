// The go-to-address route over HTTP against the geocoder of the imagery fake: its refusals with
// the flag left free, the address sent as received, the radius passed on and one show command.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api_streetview/routes_fixture.h"
#include "support/api_handler.h"
#include "support/log_capture.h"

namespace ostrel::api::svtest {
namespace {

struct Address : StreetViewRoutes {
  std::vector<test::LoggedRequest> geocoder_calls() const {
    std::vector<test::LoggedRequest> out;
    for (const auto& r : imagery.requests())
      if (r.target.starts_with("/search?")) out.push_back(r);
    return out;
  }
};

TEST_F(Address, AddressFailuresAreNotFoundAndFreeTheFlag) {
  imagery.set_geocoder_answer({200, "[]"});
  auto a = call("POST", "/api/v1/streetview/address", R"({"address":"  Nowhere  "})");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, test::envelope("CONTENT_NOT_FOUND", "Address could not be found."));
  EXPECT_EQ(geocoder_calls().back().target, "/search?q=%20%20Nowhere%20%20&format=json&limit=1");
  EXPECT_FALSE(loading());

  imagery.set_geocoder_answer({429, "slow down"});
  a = call("POST", "/api/v1/streetview/address", R"({"address":"x"})");
  EXPECT_EQ(a.body,
            test::envelope("CONTENT_NOT_FOUND", "Geocoding service returned status: 429 Too Many Requests"));
  EXPECT_FALSE(loading());

  imagery.set_geocoder_answer({200, R"([{"lat":"1","lon":"2","class":null}])"});
  a = call("POST", "/api/v1/streetview/address", R"({"address":"x"})");
  EXPECT_EQ(a.body, test::envelope("CONTENT_NOT_FOUND",
                                   "Failed to parse geocoding response: error decoding response body"));

  // The geocoder down: the client's sending error with the whole address.
  auto endpoints = imagery.endpoints();
  endpoints.geocoder_url = "http://127.0.0.1:9";
  auto client = streetview::make_streetview_client(endpoints, imagery.client_options());
  ASSERT_TRUE(client);
  street_view.with_write([&](streetview::StreetViewState& sv) { sv.client = *client; });
  a = call("POST", "/api/v1/streetview/address", R"({"address":"Rue X"})");
  EXPECT_EQ(a.body, test::envelope("CONTENT_NOT_FOUND",
                                   "Geocoding request failed: error sending request for url "
                                   "(http://127.0.0.1:9/search?q=Rue%20X&format=json&limit=1)"));
  EXPECT_FALSE(loading());
  EXPECT_TRUE(shown().empty());
}

TEST_F(Address, AnAddressLoadsThePanoramaNearItsMatchWithTheRadiusGiven) {
  test::LogCapture logs;
  imagery.add_pano(
      {.pano_id = "addrpano001", .lat = 45.5, .lng = 6.25, .heading = 10, .tile_sizes = kOneTile});
  imagery.set_geocoder_answer({200, R"([{"lat":"45.5","lon":"6.25","display_name":"Rue X, Town"}])"});
  const auto a = call("POST", "/api/v1/streetview/address", R"({"address":"Rue X","radius":0})");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto j = json_of(a);
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["pano_id"], "addrpano001");
  EXPECT_EQ(shown(), std::vector<std::string>{"addrpano001"});
  EXPECT_EQ(requests_to("SingleImageSearch", "], 0]"), 1u);
  EXPECT_EQ(logs.find("Geocoded 'Rue X' to lat: 45.5, lng: 6.25 (Rue X, Town)").size(), 1u);
  EXPECT_FALSE(loading());

  // A latitude that does not read gives 0.
  imagery.set_geocoder_answer({200, R"([{"lat":"north","lon":"6.25","display_name":"Odd"}])"});
  call("POST", "/api/v1/streetview/address", R"({"address":"Odd"})");
  EXPECT_EQ(logs.find("Geocoded 'Odd' to lat: 0, lng: 6.25 (Odd)").size(), 1u);
}

}  // namespace
}  // namespace ostrel::api::svtest
