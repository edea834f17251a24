// The readers of pasted map links, the decimal number reader they share, and the geocoder's
// place search with its strict answer reader.
#include <gtest/gtest.h>

#include <cmath>

#include "fakes/imagery_server.h"
#include "streetview/geocoder.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"

namespace ostrel::streetview {
namespace {

TEST(StreetViewLinks, DecimalNumbersOnly) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {{"48.8584", 48.8584},
                                                                      {"-2.5", -2.5},
                                                                      {"+3", 3.0},
                                                                      {"1e2", 100.0},
                                                                      {".5", 0.5},
                                                                      {"5.", 5.0},
                                                                      {"1E-2", 0.01},
                                                                      {"nan", {}},
                                                                      {"NaN", {}},
                                                                      {"inf", {}},
                                                                      {"-infinity", {}},
                                                                      {"0x10", {}},
                                                                      {"0x1p3", {}},
                                                                      {" 1", {}},
                                                                      {"1 ", {}},
                                                                      {"", {}},
                                                                      {"-", {}},
                                                                      {"1e", {}},
                                                                      {"1.2.3", {}},
                                                                      {"abc", {}},
                                                                      {"1e400", HUGE_VAL}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal(text), want) << text;
}

TEST(StreetViewLinks, Coordinates) {
  using P = std::pair<double, double>;
  const std::pair<std::string_view, std::optional<P>> cases[] = {
      {"https://www.google.com/maps/@48.8584,2.2945,17z", P{48.8584, 2.2945}},
      {"https://maps/@48.8584,2.2945,3a,75y,90h,80t/data=!3m6", P{48.8584, 2.2945}},
      {"x/@-33.5,151.25?entry=ttu", P{-33.5, 151.25}},
      {"x/@10,20#frag", P{10, 20}},
      {"x/@1,2 trailing", P{1, 2}},
      {"x/@90,-180", P{90, -180}},
      {"x/@91,10", {}},
      {"x/@10,180.5", {}},
      {"x/@48.8,abc", {}},
      {"x/@48.8", {}},
      {"x/@nan,10", {}},
      {"x/@0x10,10", {}},
      {"no at sign, 48.8,2.2", {}},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(coords_from_maps_url(url), want) << url;
}

TEST(StreetViewLinks, Heading) {
  const std::pair<std::string_view, std::optional<double>> cases[] = {
      {"https://maps/@48.8,2.2,3a,75y,90h,80t/data", 90.0},
      {"h,x/@1,2,-90h", 270.0},
      {"@1,2,-45.5h", 314.5},
      {"@1,2,450h", 90.0},
      {"https://maps/@1,2,3a", {}},  // "h" after letters only
      {"@1,2,1-2h,30h", 30.0},       // an unreadable run passes on to the next "h"
      {"@1,2,.h", {}},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(heading_from_maps_url(url), want) << url;
}

TEST(StreetViewLinks, PanoramaId) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://maps/?panoid=AbCdEfGhIjKl&cbp=1", "AbCdEfGhIjKl"},
      {"https://maps/?panoid=abc&x=1!1sAbCdEfGhIjKl!2e0", "AbCdEfGhIjKl"},
      {"https://maps/@1,2,3a/data=!3m6!1e1!3m4!1sAbCdEfGhIjKl!2e0!7i16384", "AbCdEfGhIjKl"},
      {"data=!1sa-b_c\u00e9\u4e2d12345!2e0", "a-b_c\u00e9\u4e2d12345"},
      // The first "!1s" value holds a ":": no later "!1s" is looked at, only "%211s".
      {"data=!1s0x47e66e:0x1234!2e0!1sAbCdEfGhIjKl!2e0", {}},
      {"data=!1s0x47e66e:0x1234!2e0%211sZyXwVuTsRq%212e0", "ZyXwVuTsRq"},
      {"data=!1sshort!2e0", {}},
      {"data=!1sAbCd\u2014EfGhIjKl!2e0", {}},  // a dash that is punctuation
      {"https://maps/@1,2,17z", {}},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(pano_id_from_maps_url(url), want) << url;
}

TEST(StreetViewGeocoder, TheAnswerReaderIsStrict) {
  auto ok = read_nominatim_results(
      R"( [{"lat": "48.85", "lon": "2.29", "display_name": "Paris", "class": null, "type": "city", "importance": 0.9,
          "osm_id": 7}] )");
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0], (NominatimResponse{"48.85", "2.29", "Paris", std::nullopt, "city", 0.9}));
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"([{"lat": "1", "lon": "2"}])", "missing field `display_name`"},
      {R"([{"lat": 48.85, "lon": "2", "display_name": "x"}])", "invalid type"},
      {R"([{"lat": "1", "lat": "2", "lon": "2", "display_name": "x"}])", "duplicate field `lat`"},
      {R"({"lat": "1"})", "invalid type"},
      {R"([] [])", "trailing characters"},
      {R"(<html>busy</html>)", "expected"},
  };
  for (const auto& [body, cause] : refused) {
    auto r = read_nominatim_results(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text, "error decoding response body");
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_NE(r.error().causes[0].find(cause), std::string::npos) << body << ": " << r.error().causes[0];
  }
}

TEST(StreetViewGeocoder, SearchRequestOrderAndFailures) {
  test::ImageryServer geocoder;
  const auto client = geocoder.client();
  geocoder.set_geocoder_answer({200, R"([{"lat": "48.85", "lon": "2.29", "display_name": "A"},
                                        {"lat": "abc", "lon": "2.29", "display_name": "B"},
                                        {"lat": "-1", "lon": "3", "display_name": "C", "class": "place"}])"});
  auto found = geocode_address(client, "Eiffel Tower & co", 5);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (StreetViewSearchResult{"A", 48.85, 2.29}));
  EXPECT_EQ((*found)[1], (StreetViewSearchResult{"C", -1, 3, "place"}));
  ASSERT_EQ(geocoder.requests().size(), 1u);
  EXPECT_EQ(geocoder.requests()[0].target,
            "/search?q=Eiffel%20Tower%20%26%20co&format=json&limit=5&addressdetails=0");

  {
    // A geocoder that is down fails the search as the service's failure; one that refuses the
    // query looks like a search without hits.
    test::LogCapture logs;
    geocoder.set_geocoder_answer({503, "busy"});
    auto down = geocode_address(client, "Paris", 1);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), "Geocoding service returned status: 503 Service Unavailable");
    const auto warns = logs.find("Nominatim returned status", log::Level::Warn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], "[streetview] Nominatim returned status 503 Service Unavailable for Paris");
    geocoder.set_geocoder_answer({429, "slow down"});
    EXPECT_EQ(geocode_address(client, "Paris", 1).error(),
              "Geocoding service returned status: 429 Too Many Requests");
    geocoder.set_geocoder_answer({403, "no"});
    auto refused = geocode_address(client, "Paris", 1);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty());
  }
  geocoder.set_geocoder_answer({200, R"([{"lat": "1", "lon": "2"}])"});
  auto unreadable = geocode_address(client, "Paris", 1);
  ASSERT_FALSE(unreadable);
  // The reader's own description goes to the debug log; the answer names the decoding error.
  EXPECT_EQ(unreadable.error(), "Failed to parse geocoding response: error decoding response body");

  // A loopback address no override lets through is refused before any connection.
  auto unreachable = make_streetview_client(
      {"http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9", "http://127.0.0.1:9"});
  ASSERT_TRUE(unreachable);
  auto failed = geocode_address(*unreachable, "Paris", 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Geocoding request failed: ")) << failed.error();
}

// The map lookup takes the first hit alone and reads only its two texts, unlike the strict
// reader of the place search.
TEST(StreetViewGeocoder, TheMapLookupReadsTheFirstHitsPosition) {
  const auto ok = first_hit_position(R"([{"lat": "48.8584", "lon": "-2.5e1"}, {"lat": 7}])");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (std::pair{48.8584, -25.0}));
  const std::pair<std::string, std::string_view> refused[] = {
      {"<html>busy</html>", "Maps lookup returned invalid data"},
      {std::string(200, '[') + std::string(200, ']'), "Maps lookup returned invalid data"},
      {"[]", "Maps lookup returned no results"},
      {R"({"lat": "1", "lon": "2"})", "Maps lookup returned no results"},
      {R"([{"lat": 48.8584, "lon": "2"}])", "Maps lookup returned invalid latitude"},
      {R"([{"lat": "nan", "lon": "2"}])", "Maps lookup returned invalid latitude"},
      {R"(["48.8584"])", "Maps lookup returned invalid latitude"},
      {R"([{"lat": "1"}])", "Maps lookup returned invalid longitude"},
      {R"([{"lat": "1", "lon": "1e999"}])", "Maps lookup returned invalid longitude"},
  };
  for (const auto& [body, text] : refused) {
    const auto r = first_hit_position(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().text, text) << body;
  }

  test::ImageryServer geocoder;
  const auto client = geocoder.client();
  geocoder.set_geocoder_answer({200, R"([{"lat": "1.5", "lon": "2"}])"});
  const auto found = geocode_first_position(client, "Place d'Italie");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, (std::pair{1.5, 2.0}));
  ASSERT_EQ(geocoder.requests().size(), 1u);
  EXPECT_EQ(geocoder.requests()[0].target, "/search?q=Place%20d%27Italie&format=json&limit=1");
  geocoder.set_geocoder_answer({404, R"([{"lat": "1.5", "lon": "2"}])"});
  const auto refused_status = geocode_first_position(client, "Paris");
  ASSERT_FALSE(refused_status);
  EXPECT_EQ(refused_status.error().text, "Maps lookup failed");
}

// The go-to-address lookup reads the answer strictly and names why nothing was found.
TEST(StreetViewGeocoder, TheAddressLookupTakesTheFirstStrictMatch) {
  test::ImageryServer geocoder;
  const auto client = geocoder.client();
  geocoder.set_geocoder_answer({200, R"([{"lat": "1.5", "lon": "2", "display_name": "A"},
                                        {"lat": "3", "lon": "4", "display_name": "B"}])"});
  const auto match = first_geocoder_match(client, "a b");
  ASSERT_TRUE(match) << match.error().text;
  EXPECT_EQ(*match, (NominatimResponse{"1.5", "2", "A"}));
  ASSERT_EQ(geocoder.requests().size(), 1u);
  EXPECT_EQ(geocoder.requests()[0].target, "/search?q=a%20b&format=json&limit=1");

  const std::pair<test::FakeAnswer, std::string_view> refused[] = {
      {{200, "[]"}, "Address could not be found."},
      {{200, R"([{"lat": "1", "lon": "2"}])"},
       "Failed to parse geocoding response: error decoding response body"},
      {{404, "[]"}, "Geocoding service returned status: 404 Not Found"},
      {{503, "busy"}, "Geocoding service returned status: 503 Service Unavailable"},
  };
  for (const auto& [answer, text] : refused) {
    geocoder.set_geocoder_answer(answer);
    const auto r = first_geocoder_match(client, "Paris");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, text);
  }
}

}  // namespace
}  // namespace ostrel::streetview
