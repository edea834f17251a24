// The maps page fallback's readers: the map data link of the search page (entities, the marker
// scan, links kept on the map site), the guarded map data, and the places picked out of it by
// position with their display names and de-duplication.
#include <gtest/gtest.h>

#include "fakes/maps_site_server.h"
#include "streetview/streetview.h"

namespace ostrel::streetview {
namespace {

using test::FakeMapPlace;
using test::MapsSiteServer;

constexpr std::string_view kSite = "https://maps.example.test";
constexpr std::string_view kNoLink = "Google Maps search response did not include map JSON link";

TEST(MapsSearchLink, TheFirstMapLinkOnTheSiteIsTaken) {
  struct Case {
    std::vector<std::string> hrefs;
    std::string expected;  // empty: no link found
  };
  const Case cases[] = {
      // A style sheet first, then the data path with an entity.
      {{"/maps/_/css/main.css", "/maps/preview?x=1&amp;tbm=map"},
       std::string(kSite) + "/maps/preview?x=1&tbm=map"},
      // The three passes in order: "&amp;#39;" ends as "'", "&amp;quot;" as a double quote.
      {{"/maps?tbm=map&amp;q=it&amp;#39;s&amp;quot;"}, std::string(kSite) + "/maps?tbm=map&q=it's\""},
      // An absolute link on the site itself is used as it is.
      {{"https://maps.example.test/maps/preview?tbm=map"}, "https://maps.example.test/maps/preview?tbm=map"},
      {{"https://MAPS.example.test:443/x?tbm=map"}, "https://MAPS.example.test:443/x?tbm=map"},
      // Links to any other host, scheme or port are passed over like links without "tbm=map".
      {{"https://evil.test/maps/preview?tbm=map", "http://maps.example.test/x?tbm=map",
        "https://maps.example.test:8443/x?tbm=map", "https://maps.example.test.evil.test/x?tbm=map",
        "//evil.test/x?tbm=map&a", "/maps/ok?tbm=map"},
       std::string(kSite) + "//evil.test/x?tbm=map&a"},
      {{"https://evil.test/maps/preview?tbm=map"}, ""},
      {{"HTTPS://maps.example.test/x?tbm=map", "maps/x?tbm=map"}, ""},
      {{"/maps/preview?tbm=mapx"}, std::string(kSite) + "/maps/preview?tbm=mapx"},
      {{"/maps/preview?tbm=sat"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const auto link = find_map_json_link(MapsSiteServer::page_with_links(c.hrefs), kSite);
    if (c.expected.empty()) {
      ASSERT_FALSE(link) << c.hrefs.size();
      EXPECT_EQ(link.error(), kNoLink);
    } else {
      ASSERT_TRUE(link) << c.expected;
      EXPECT_EQ(*link, c.expected);
    }
  }
  // A marker whose address never closes ends the scan.
  EXPECT_FALSE(find_map_json_link("<link href=\"/maps?tbm=map", kSite));
  // The marker is exact: other attributes first, or single quotes, are not it.
  EXPECT_FALSE(
      find_map_json_link("<link rel=\"x\" href=\"/maps?tbm=map\"><link href='/maps?tbm=map'>", kSite));
}

TEST(MapsSearchData, TheGuardAndTheLineBreaksAfterItAreRemoved) {
  for (std::string_view text : {")]}'\n[1]", "  \n)]}'\r\n\r\n [1] ", "[1]", "\xC2\xA0)]}'[1]"}) {
    const auto v = parse_map_data(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(*v, nlohmann::json::array({1}));
  }
  EXPECT_FALSE(parse_map_data(")]}'\n[1"));
  EXPECT_FALSE(parse_map_data(")]}'\n[1] x"));
  EXPECT_FALSE(parse_map_data("x)]}'[1]"));
}

std::vector<StreetViewSearchResult> places_of(const std::vector<FakeMapPlace>& places,
                                              std::size_t limit = 10) {
  const auto root = parse_map_data(MapsSiteServer::map_data(places));
  EXPECT_TRUE(root);
  return root ? extract_maps_places(*root, limit) : std::vector<StreetViewSearchResult>{};
}

TEST(MapsSearchPlaces, NamesPositionsAndTypesAreReadFromTheirPositions) {
  const auto found = places_of({
      {.name = "Cafe", .lat = 51.5, .lng = -0.1, .type = "Coffee shop"},
      {.lat = 1, .lng = 1},     // no name: skipped
      {.name = "No position"},  // skipped
      {.other_name = "Second name", .other_position = std::pair{2.0, 3.0}},
      {.name = "Mixed", .lat = 4.0, .other_position = std::pair{8.0, 9.0}},  // lat of P[9], lng of P[208]
  });
  const std::vector<StreetViewSearchResult> expected = {
      {"Cafe, Coffee shop", 51.5, -0.1, "google_maps", "Coffee shop", std::nullopt},
      {"Second name", 2.0, 3.0, "google_maps", std::nullopt, std::nullopt},
      {"Mixed", 4.0, 9.0, "google_maps", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(found, expected);
}

TEST(MapsSearchPlaces, DisplayNameFromTheNameAndTheFirstAddressFound) {
  struct Case {
    FakeMapPlace place;
    std::string display_name;
  };
  const Case cases[] = {
      {{.name = "Tate Modern", .address = "tate modern, Bankside, London"}, "tate modern, Bankside, London"},
      {{.name = "Tate", .address = "Bankside, London"}, "Tate, Bankside, London"},
      {{.name = "Tate", .address_lines = {"Bankside", "London SE1"}}, "Tate, Bankside, London SE1"},
      {{.name = "Tate", .street = "Bankside"}, "Tate, Bankside"},
      {{.name = "Tate", .type = "Museum"}, "Tate, Museum"},
      {{.name = "Tate"}, "Tate"},
      // The first address form wins over the later ones.
      {{.name = "Tate", .address = "A", .address_lines = {"B"}, .street = "C"}, "Tate, A"},
      {{.name = "Tate", .address_lines = {"B"}, .street = "C"}, "Tate, B"},
      // A name longer than the address is never its prefix; a prefix in other letters matches.
      {{.name = "Tate Modern Gallery", .address = "Tate Modern"}, "Tate Modern Gallery, Tate Modern"},
      {{.name = "Café", .address = "CAFé de Flore"}, "CAFé de Flore"},
      {{.name = "Café", .address = "CAFÉ de Flore"}, "Café, CAFÉ de Flore"},  // ASCII case only
  };
  for (const Case& c : cases) {
    FakeMapPlace p = c.place;
    p.lat = 1;
    p.lng = 2;
    const auto found = places_of({p});
    ASSERT_EQ(found.size(), 1u) << c.display_name;
    EXPECT_EQ(found[0].display_name, c.display_name);
  }
}

TEST(MapsSearchPlaces, NearbyOrSameNamedPlacesAreKeptOnceAndTheLimitStops) {
  const auto found = places_of({
      {.name = "A", .lat = 10.0, .lng = 20.0},
      {.name = "B", .lat = 10.00002, .lng = 20.00002},  // within 0.00003 on both axes
      {.name = "C", .lat = 10.00004, .lng = 20.0},      // one axis apart: kept
      {.name = "a", .lat = 50.0, .lng = 50.0},          // same name, other case
      {.name = "D", .lat = 60.0, .lng = 60.0},
      {.name = "E", .lat = 70.0, .lng = 70.0},
  });
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(p.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "D", "E"}));

  names.clear();
  for (const auto& p : places_of({{.name = "A", .lat = 1, .lng = 1},
                                  {.name = "A", .lat = 1, .lng = 1},
                                  {.name = "B", .lat = 2, .lng = 2},
                                  {.name = "C", .lat = 3, .lng = 3}},
                                 2))
    names.push_back(p.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST(MapsSearchPlaces, OtherShapesGiveNoPlaces) {
  const nlohmann::json entry =
      nlohmann::json::parse(MapsSiteServer::map_data({{.name = "A", .lat = 1, .lng = 1}}).substr(5))[64][0];
  nlohmann::json root = nlohmann::json::array();
  for (int i = 0; i < 64; ++i) root.push_back(nullptr);
  EXPECT_TRUE(extract_maps_places(root, 10).empty()) << "exactly 64 elements";
  root.push_back(nlohmann::json::object());
  EXPECT_TRUE(extract_maps_places(root, 10).empty()) << "R[64] not an array";
  root[64] = nlohmann::json::array({entry});
  EXPECT_EQ(extract_maps_places(root, 10).size(), 1u);
  // An entry whose P has fewer than 12 elements, or that is too short to hold P, is skipped.
  nlohmann::json shortened = entry;
  shortened[1] = nlohmann::json::array();
  for (std::size_t i = 0; i < 11; ++i) shortened[1].push_back(entry[1][i]);
  root[64] = nlohmann::json::array({shortened, nlohmann::json::array({nullptr}), "x", entry});
  EXPECT_EQ(extract_maps_places(root, 10).size(), 1u);
  EXPECT_TRUE(extract_maps_places(nlohmann::json::object(), 10).empty());
}

}  // namespace
}  // namespace ostrel::streetview
