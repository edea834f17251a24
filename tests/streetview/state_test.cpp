// The panorama cache and its budget, the status snapshot, the view heading, the JSON forms of the
// records and the small tile helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "streetview/streetview.h"
#include "support/log_capture.h"

namespace ostrel::streetview {
namespace {

StreetViewPano pano_of(const std::string& id, std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0) {
  auto img = std::make_shared<image::EquirectImage>();
  img->width = w;
  img->height = h;
  // Accounting reads only the size; small pixel buffers keep the test light.
  img->rgba.assign(4, fill);
  return StreetViewPano{PanoMetadata{.pano_id = id}, std::move(img)};
}

TEST(StreetViewCache, TwoLargePanoramasEvictTheOlderAndNameItsSize) {
  test::LogCapture logs("debug");
  StreetViewState state;
  cache_insert_pano(state, "A", pano_of("A", 16384, 8192));
  EXPECT_EQ(state.cache_bytes, 536'870'912u);
  cache_insert_pano(state, "B", pano_of("B", 16384, 8192));

  EXPECT_EQ(state.cache_order, std::vector<std::string>{"B"});
  EXPECT_FALSE(cached_pano_image(state, "A"));
  EXPECT_TRUE(cached_pano_image(state, "B"));
  EXPECT_EQ(state.cache_bytes, 536'870'912u);
  EXPECT_EQ(logs.find("Evicted Street View pano A from cache (536870912 bytes)", log::Level::Debug).size(),
            1u);
}

TEST(StreetViewCache, OneEntryOverTheBudgetStaysUntilTheNextInsertion) {
  StreetViewState state;
  state.cache_budget_bytes = 1000;
  cache_insert_pano(state, "big", pano_of("big", 100, 100));  // 40000 bytes
  EXPECT_TRUE(cached_pano_image(state, "big"));
  EXPECT_EQ(state.cache_bytes, 40'000u);

  cache_insert_pano(state, "small", pano_of("small", 10, 10));  // 400 bytes
  EXPECT_FALSE(cached_pano_image(state, "big"));
  EXPECT_EQ(state.cache_order, std::vector<std::string>{"small"});
  EXPECT_EQ(state.cache_bytes, 400u);
}

TEST(StreetViewCache, ReplacingKeepsThePlaceAndAdjustsTheBytes) {
  StreetViewState state;
  state.cache_budget_bytes = 10'000;
  cache_insert_pano(state, "A", pano_of("A", 10, 10, 1));  // 400
  cache_insert_pano(state, "B", pano_of("B", 10, 10));     // 400
  cache_insert_pano(state, "A", pano_of("A", 20, 10, 2));  // 800, replaces 400
  EXPECT_EQ(state.cache_order, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(state.cache_bytes, 1200u);
  EXPECT_EQ(cached_pano_image(state, "A")->width, 20u);

  // The replaced id is still the oldest: it goes first.
  cache_insert_pano(state, "C", pano_of("C", 50, 40));  // 8000: 9200 in all, within budget
  cache_insert_pano(state, "D", pano_of("D", 10, 10));  // 9600
  cache_insert_pano(state, "E", pano_of("E", 10, 10));  // 10000
  cache_insert_pano(state, "F", pano_of("F", 10, 10));  // 10400: over
  EXPECT_FALSE(cached_pano_image(state, "A"));
  EXPECT_TRUE(cached_pano_image(state, "B"));
  EXPECT_EQ(state.cache_bytes, 9600u);
}

TEST(StreetViewCache, AnImageEvictedStaysWithItsHolder) {
  StreetViewState state;
  EXPECT_FALSE(cached_pano_image(state, "none"));
  state.cache_budget_bytes = 500;
  cache_insert_pano(state, "A", pano_of("A", 10, 10));
  image::SharedEquirectImage shown = cached_pano_image(state, "A");
  cache_insert_pano(state, "B", pano_of("B", 10, 10));
  EXPECT_FALSE(cached_pano_image(state, "A"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->width, 10u);
}

// A stitched picture as the loaders put it into the cache, with pixels of its own.
StreetViewPano stitched_of(const std::string& id, std::uint32_t w, std::uint32_t h) {
  image::EquirectImage img{w, h, {}};
  img.rgba.assign(std::size_t{w} * h * 4, 200);
  return StreetViewPano{PanoMetadata{.pano_id = id}, share_stitched(std::move(img))};
}

// The memory of a stitched picture that the cache lets go of becomes the spare canvas only when
// nothing else holds the picture; clearing the cache lets the spare go.
TEST(StreetViewCanvasSpare, TheCacheHandsOnlyPicturesNobodyHoldsToTheSpare) {
  StreetViewState state;
  state.cache_budget_bytes = 64 * 32 * 4;  // one picture
  const CanvasSpare& spare = *state.canvas_spare;

  cache_insert_pano(state, "A", stitched_of("A", 64, 32));
  const std::uint8_t* a_pixels = cached_pano_image(state, "A")->rgba.data();
  cache_insert_pano(state, "B", stitched_of("B", 64, 32));  // evicts A
  EXPECT_EQ(spare.held_bytes(), 64u * 32 * 4);
  auto taken = state.canvas_spare->take(64 * 32 * 4);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), a_pixels);
  EXPECT_EQ(spare.held_bytes(), 0u);

  // B is on show when it is evicted: its memory stays with the holder and is freed by it.
  image::SharedEquirectImage shown = cached_pano_image(state, "B");
  cache_insert_pano(state, "C", stitched_of("C", 64, 32));
  EXPECT_EQ(spare.held_bytes(), 0u);
  EXPECT_EQ(shown->rgba[0], 200);
  shown.reset();
  EXPECT_EQ(spare.held_bytes(), 0u);

  // A replaced picture goes to the spare as an evicted one does.
  cache_insert_pano(state, "C", stitched_of("C", 64, 32));
  EXPECT_EQ(spare.held_bytes(), 64u * 32 * 4);

  clear_pano_cache(state);
  EXPECT_EQ(spare.held_bytes(), 0u);
  EXPECT_TRUE(state.cache.empty());
  EXPECT_EQ(state.cache_bytes, 0u);
}

TEST(StreetViewCanvasSpare, ASpareIsTakenOnlyForASizeItFitsAndIsLetGoOtherwise) {
  struct Case {
    const char* name;
    std::size_t wanted;
    bool taken;
  };
  const std::size_t held = 80'000;
  for (const Case& c : {Case{"same size", held, true}, Case{"an eighth smaller", held - held / 9, true},
                        Case{"larger", held + 1, false}, Case{"far smaller", held / 2, false}}) {
    SCOPED_TRACE(c.name);
    CanvasSpare spare;
    image::PixelBytes pixels(held);
    const std::uint8_t* memory = pixels.data();
    spare.keep(std::move(pixels));
    auto canvas = spare.take(c.wanted);
    EXPECT_EQ(canvas.has_value(), c.taken);
    if (canvas) {
      EXPECT_EQ(canvas->size(), c.wanted);
      EXPECT_EQ(canvas->data(), memory);
    }
    // Taken or not, the spare is empty afterwards: a fresh canvas never comes on top of it.
    EXPECT_EQ(spare.held_bytes(), 0u);
  }
  // Memory beyond the bound is not kept; a newer spare takes the place of the one before.
  CanvasSpare bounded(1000);
  bounded.keep(image::PixelBytes(1001));
  EXPECT_EQ(bounded.held_bytes(), 0u);
  bounded.keep(image::PixelBytes(600));
  bounded.keep(image::PixelBytes(900));
  EXPECT_EQ(bounded.held_bytes(), 900u);
}

TEST(StreetViewCache, AccountedSizeSaturates) {
  auto img = std::make_shared<image::EquirectImage>();
  img->width = std::numeric_limits<std::uint32_t>::max();
  img->height = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(accounted_bytes(img), std::numeric_limits<std::uint64_t>::max());
  StreetViewState state;
  state.cache_bytes = 5;
  StreetViewPano huge{PanoMetadata{.pano_id = "H"}, img};
  cache_insert_pano(state, "H", huge);
  EXPECT_EQ(state.cache_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(StreetViewHeading, ForwardPlusHeadingLessYaw) {
  struct Case {
    double forward, yaw, heading, expected;
  };
  for (const Case& c :
       {Case{0, 30, 10, 340}, Case{90, 0, 300, 30}, Case{0, -720, 0, 0}, Case{0, 0, -1e-20, 0}}) {
    const double h = view_heading_degrees(c.forward, c.heading, c.yaw);
    EXPECT_DOUBLE_EQ(h, c.expected) << c.forward << " " << c.yaw << " " << c.heading;
    EXPECT_LT(h, 360.0);
  }
}

TEST(StreetViewStatus, WithoutAPanoramaEveryKeyIsThereInOrder) {
  StreetViewState state;
  cache_insert_pano(state, "A", pano_of("A", 10, 10));
  const StreetViewStatusResponse s = street_view_status(state);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.cached_count, 1u);
  EXPECT_EQ(
      status_response_to_json(s),
      R"({"active":false,"pano_id":null,"lat":null,"lng":null,"heading":null,"view_heading":null,"date":null,)"
      R"("links":[],"loading":false,"cached_count":1,"quality":"dynamic","nav_debug":{"updated_at_ms":0,)"
      R"("source":"","direction":"","current_pano_id":null,"current_lat":null,"current_lng":null,)"
      R"("current_heading":null,"center_heading":0.0,"target_heading":0.0,"max_deviation_deg":0.0,"links":[],)"
      R"("projected":null,"chosen_pano_id":null,"chosen_heading":null,"chosen_delta":null,)"
      R"("chosen_source":null,"outcome":""}})");
}

TEST(StreetViewStatus, CurrentPanoramaIsCopiedWithItsLinks) {
  StreetViewState state;
  state.loading = true;
  state.current = PanoMetadata{.pano_id = "cur",
                               .links = {{"n1", std::nullopt, 90.0}, {"n2", "Rue \"X\"", std::nan("")}},
                               .date = "2024-05",
                               .lat = 48.5,
                               .lng = 2.25,
                               .heading = 12.0};
  StreetViewStatusResponse s = street_view_status(state);
  state.current->links.clear();  // the snapshot owns its copy
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.loading);
  EXPECT_FALSE(s.view_heading);
  ASSERT_EQ(s.links.size(), 2u);

  std::string links;
  pano_links_to_json(s.links, links);
  EXPECT_EQ(links, R"([{"pano_id":"n1","heading":90.0,"description":null},)"
                   R"({"pano_id":"n2","heading":null,"description":"Rue \"X\""}])");
  std::string none;
  pano_links_to_json({}, none);
  EXPECT_EQ(none, "[]");

  EXPECT_NE(status_response_to_json(s).find(R"("pano_id":"cur","lat":48.5,"lng":2.25,"heading":12.0,)"
                                            R"("view_heading":null,"date":"2024-05")"),
            std::string::npos);
}

TEST(StreetViewStatus, GenericFormSortsKeysAndKeepsTheTraceAnObject) {
  StreetViewStatusResponse s;
  s.nav_debug.projected = ProjectedLookup{.target_lat = 1.0, .step_meters = 30.0, .radius_meters = 25};
  s.nav_debug.links = {{"l", std::numeric_limits<double>::infinity(), 3.0}};
  s.view_heading = std::nan("");
  const nlohmann::json v = status_response_to_value(s);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"active", "cached_count", "date", "heading", "lat", "links", "lng",
                                      "loading", "nav_debug", "pano_id", "quality", "view_heading"}));
  EXPECT_TRUE(v["view_heading"].is_null());
  ASSERT_TRUE(v["nav_debug"].is_object());
  EXPECT_EQ(v["nav_debug"].size(), 17u);
  EXPECT_TRUE(v["nav_debug"]["links"][0]["heading"].is_null());
  const nlohmann::json& p = v["nav_debug"]["projected"];
  EXPECT_EQ(p.begin().key(), "accepted");
  EXPECT_EQ(p.size(), 12u);
  EXPECT_EQ(p["radius_meters"], 25);
  EXPECT_TRUE(p["target_lng"].is_null());
}

TEST(StreetViewTiles, BlankTileInExtent) {
  using Tiles = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    Tiles tiles;
    std::uint32_t w, h;
    bool expected;
  };
  const std::uint32_t big = 9'000'000;  // 9e6 x 512 is past 32 bits: counts as 4294967295
  const Case cases[] = {
      {{{0, 0}}, 1, 1, true},
      {{{0, 0}}, 0, 100, false},
      {{}, 4096, 2048, false},
      {{{8, 0}}, 4096, 2048, false},
      {{{9, 9}, {7, 3}}, 4096, 2048, true},
      {{{big, 0}}, 0xFFFF'FFFFu, 10, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(blank_tile_in_extent(c.tiles, c.w, c.h), c.expected) << c.w << "x" << c.h;
}

TEST(StreetViewTiles, ErrorKindsAndFailureText) {
  EXPECT_EQ(tile_failure_text(std::nullopt), "unknown tile failure");
  EXPECT_EQ(tile_failure_text(StreetViewError{TileDecodedBlank{}}), "tile decoded as blank");
  EXPECT_EQ(tile_failure_text(StreetViewError{TileLoadCancelled{}}),
            "tile load cancelled for stale Street View pano");
  // A message that reads like a kind is still a message.
  const StreetViewError looks_alike{ErrorMessage{"tile decoded as blank"}};
  EXPECT_FALSE(std::holds_alternative<TileDecodedBlank>(looks_alike));
}

TEST(StreetViewClientSettings, AbsentSettingsGiveThePublicHostsAndBadOnesAreRefused) {
  config::Config c;
  const StreetViewEndpoints defaults = endpoints_from_config(c);
  EXPECT_EQ(defaults.rpc_url, kDefaultRpcUrl);
  EXPECT_EQ(defaults.tile_url, kDefaultTileUrl);
  EXPECT_EQ(defaults.photo_url, kDefaultPhotoUrl);
  EXPECT_EQ(defaults.maps_site_url, config::kDefaultMapsSiteUrl);
  EXPECT_TRUE(make_streetview_client(defaults));

  c.streetview_tile_url = "http://tiles.example:8080/base/";
  c.streetview_rpc_url = "  ";
  c.maps_site_url = "https://maps.example/";
  const StreetViewEndpoints set = endpoints_from_config(c);
  EXPECT_EQ(set.tile_url, "http://tiles.example:8080/base");
  EXPECT_EQ(set.rpc_url, kDefaultRpcUrl);
  EXPECT_EQ(set.maps_site_url, "https://maps.example");

  c.streetview_photo_url = "file:///etc";
  auto refused = make_streetview_client(endpoints_from_config(c));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("streetview_photo_url"), std::string::npos);
}

TEST(StreetViewState, StartsEmptyWithItsFolderNotCreated) {
  const auto dir = std::filesystem::temp_directory_path() / "ostrel-sv-state-never-made" / "streetview_cache";
  auto client = make_streetview_client(endpoints_from_config(config::Config{}));
  ASSERT_TRUE(client);
  StreetViewState state = make_street_view_state(*client, dir);
  EXPECT_EQ(state.cache_budget_bytes, 805'306'368u);
  EXPECT_EQ(state.load_generation->current(), 0u);
  EXPECT_FALSE(state.loading);
  EXPECT_EQ(state.nav_debug, StreetViewNavDebug{});
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace ostrel::streetview
