// The compact status answer of the Street View routes (key order, nulls, float forms), the
// exponent form of the JSON writer's numbers, and the "already loading" error value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/streetview/streetview.h"
#include "json/plain_exponents.h"

namespace ostrel::api {
namespace {

TEST(StreetViewStatusJson, FloatsAreShortestWithIntegralFractionsAndBareExponents) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  streetview::StreetViewStatusResponse s;
  s.active = true;
  s.pano_id = "p\"1";
  s.lat = 1e16;
  s.lng = -1.5e-7;
  s.heading = 90.0;
  s.view_heading = std::numeric_limits<double>::infinity();
  s.links = {{.pano_id = "n", .description = std::nullopt, .heading = nan},
             {.pano_id = "m", .description = "Rue", .heading = 0.1}};
  s.cached_count = 3;
  s.nav_debug.updated_at_ms = 1700000000000;
  const Response r = api::status_response_to_json(s);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.first("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(
      R"({"active":true,"pano_id":"p\"1","lat":1e16,"lng":-1.5e-7,"heading":90.0,"view_heading":null,)"
      R"("date":null,"links":[{"pano_id":"n","heading":null,"description":null},)"
      R"({"pano_id":"m","heading":0.1,"description":"Rue"}],"loading":false,"cached_count":3,)"
      R"("quality":"dynamic","nav_debug":{"updated_at_ms":1700000000000,)"))
      << r.body;
}

TEST(StreetViewStatusJson, PlainExponentsTouchOnlyNumbers) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"1e+16", "1e16"},
      {"[1e-04,2.5E+300,-3e+00]", "[1e-4,2.5E300,-3e0]"},
      {R"({"k1e+5":"1e+05","v":1e+05})", R"({"k1e+5":"1e+05","v":1e5})"},
      {R"(["a\"1e+5",10])", R"(["a\"1e+5",10])"},
      {"[100,0.0,null]", "[100,0.0,null]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json::plain_exponents(in), out) << in;
}

TEST(StreetViewStatusJson, AlreadyLoadingIsAnInvalidRequestOnlyWhenGivenItsText) {
  EXPECT_FALSE(already_loading_error(std::nullopt));
  const auto e = already_loading_error(kAlreadyLoading);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, ApiErrorCode::InvalidRequest);
  EXPECT_EQ(e->message, "Street View is already loading");
  EXPECT_FALSE(e->details);
}

}  // namespace
}  // namespace ostrel::api
