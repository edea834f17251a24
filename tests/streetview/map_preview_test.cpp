// The native map's pictures against the loopback tile fake: the tile range with its wrap and
// skipped rows, the composition on the background, the sub-host rule and both path forms, the
// placeholder with its log lines, the tile caps and the cache's eviction.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <set>

#include "fakes/map_tile_server.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"
#include "support/test_pictures.h"

namespace ostrel::streetview {
namespace {

using test::MapTileServer;
using test::Rgb;

struct PreviewFixture : ::testing::Test {
  MapTileServer tiles;
  NativeMapTileCache cache;  // each test starts without cached tiles

  NativeMapImage compose(double lat, double lng, std::uint32_t w, std::uint32_t h, std::uint32_t zoom,
                         MapStyle style = MapStyle::Voyager) {
    NativeMapRequest request;
    request.lat = lat;
    request.lng = lng;
    request.width = w;
    request.height = h;
    request.zoom = zoom;
    request.style = style;
    request.sources = tiles.sources();
    return compose_native_map(request, cache);
  }
  std::set<std::string> targets() const {
    std::set<std::string> out;
    for (const auto& r : tiles.requests()) out.insert(r.target);
    return out;
  }
};

std::array<int, 4> pixel(const NativeMapImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}
std::array<int, 4> opaque(Rgb c) { return {c.r, c.g, c.b, 255}; }
constexpr std::array<int, 4> kBackground{214, 226, 213, 255};

// The point at the middle of tile (column, row) at `zoom`, as (lat, lng).
std::pair<double, double> tile_middle(std::uint32_t zoom, double column, double row) {
  const double world = 256.0 * std::ldexp(1.0, static_cast<int>(zoom));
  const double x = (column + 0.5) * 256.0, y = (row + 0.5) * 256.0;
  const double lng = x / world * 360.0 - 180.0;
  const double lat =
      std::atan(std::sinh(std::numbers::pi - y * 2.0 * std::numbers::pi / world)) * 180.0 / std::numbers::pi;
  return {lat, lng};
}

TEST_F(PreviewFixture, WorldTileRepeatsSideBySideBetweenBackgroundBands) {
  const NativeMapImage img = compose(0.0, 0.0, 512, 512, 0);
  ASSERT_EQ(img.pixels.size(), 512u * 512u * 4u);
  EXPECT_EQ(img.width, 512u);
  EXPECT_EQ(img.zoom, 0u);
  const auto world = opaque(MapTileServer::colour(MapStyle::Voyager, 0, 0, 0));
  // The three copies start at x = -128, 128 and 384, each at y = 128.
  for (std::uint32_t x : {0u, 127u, 128u, 383u, 384u, 511u}) {
    EXPECT_EQ(pixel(img, x, 128), world) << x;
    EXPECT_EQ(pixel(img, x, 383), world) << x;
    EXPECT_EQ(pixel(img, x, 127), kBackground) << x;
    EXPECT_EQ(pixel(img, x, 384), kBackground) << x;
    EXPECT_EQ(pixel(img, x, 0), kBackground) << x;
  }
  // One download: the two other copies come out of the cache.
  EXPECT_EQ(targets(), std::set<std::string>{"/rastertiles/voyager/0/0/0.png"});
  EXPECT_EQ(tiles.requests().size(), 1u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(PreviewFixture, ColumnsWrapAroundTheAntimeridianAndRowsOutsideAreSkipped) {
  // 512 wide at longitude 179.9, zoom 2: columns 2 to 4, the fourth fetched as column 0.
  const NativeMapImage img = compose(0.0, 179.9, 512, 256, 2);
  std::set<std::string> columns;
  for (const auto& t : targets()) columns.insert(t.substr(0, t.rfind('/')));
  EXPECT_EQ(columns, (std::set<std::string>{"/rastertiles/voyager/2/0", "/rastertiles/voyager/2/2",
                                            "/rastertiles/voyager/2/3"}));
  // Right of the antimeridian the picture shows column 0.
  EXPECT_EQ(pixel(img, 511, 10), opaque(MapTileServer::colour(MapStyle::Voyager, 2, 0, 1)));

  // Latitude 89 is drawn as 85.05112878: row 0 starts at the middle, above it the background.
  tiles.answer_all(std::nullopt);
  const NativeMapImage north = compose(89.0, 0.0, 300, 300, 1);
  EXPECT_EQ(pixel(north, 150, 149), kBackground);
  EXPECT_EQ(pixel(north, 150, 150), opaque(MapTileServer::colour(MapStyle::Voyager, 1, 1, 0)));
  for (const auto& t : targets()) EXPECT_EQ(t.find("/-"), std::string::npos) << t;
}

TEST_F(PreviewFixture, SubHostByColumnAndRowAndBothPathForms) {
  const MapTileSources sources = tiles.sources();
  struct Case {
    MapStyle style;
    std::uint32_t zoom, column, row;
    std::string expected;
  };
  const Case cases[] = {
      {MapStyle::Voyager, 3, 5, 2, "d"}, {MapStyle::Voyager, 3, 0, 0, "a"}, {MapStyle::Voyager, 3, 1, 0, "b"},
      {MapStyle::Voyager, 3, 1, 1, "c"}, {MapStyle::Voyager, 3, 4, 4, "a"},
  };
  for (const Case& c : cases) {
    const std::string url = map_tile_url(sources, c.style, c.zoom, c.column, c.row);
    EXPECT_TRUE(url.starts_with("http://" + c.expected + ".tiles.test:")) << url;
    EXPECT_TRUE(url.ends_with(fmt::format("/rastertiles/voyager/{}/{}/{}.png", c.zoom, c.column, c.row)))
        << url;
  }
  EXPECT_TRUE(map_tile_url(sources, MapStyle::Satellite, 17, 66371, 45086)
                  .ends_with("/ArcGIS/rest/services/World_Imagery/MapServer/tile/17/45086/66371"));

  // Fetched for real: wrapped column 5 (asked as column 13), row 2 at zoom 3 comes from "d".
  const auto [lat, lng] = tile_middle(3, 13, 2);
  const NativeMapImage img = compose(lat, lng, 100, 100, 3);
  ASSERT_EQ(tiles.requests().size(), 1u);
  EXPECT_EQ(tiles.requests()[0].host, "d.tiles.test");
  EXPECT_EQ(tiles.requests()[0].target, "/rastertiles/voyager/3/5/2.png");
  EXPECT_EQ(tiles.requests()[0].user_agent, "Ostrel Vuriduzev Irezeza/0.1 native map preview");
  EXPECT_EQ(pixel(img, 50, 50), opaque(MapTileServer::colour(MapStyle::Voyager, 3, 5, 2)));

  const NativeMapImage sat = compose(lat, lng, 100, 100, 3, MapStyle::Satellite);
  EXPECT_EQ(tiles.requests().back().target, "/ArcGIS/rest/services/World_Imagery/MapServer/tile/3/2/5");
  EXPECT_EQ(tiles.requests().back().host, "satellite.tiles.test");
  EXPECT_EQ(pixel(sat, 50, 50), opaque(MapTileServer::colour(MapStyle::Satellite, 3, 5, 2)));
  EXPECT_EQ(sat.style, MapStyle::Satellite);
}

void expect_placeholder(const NativeMapImage& img) {
  ASSERT_EQ(img.pixels.size(), std::size_t{img.width} * img.height * 4);
  for (std::uint32_t y = 0; y < img.height; y += 7)
    for (std::uint32_t x = 0; x < img.width; x += 5) {
      const bool stripe = (x + y) % 48 <= 23;
      EXPECT_EQ(pixel(img, x, y),
                (stripe ? std::array<int, 4>{200, 212, 0, 40} : std::array<int, 4>{8, 35, 50, 255}))
          << x << "," << y;
    }
}

TEST_F(PreviewFixture, PlaceholderWhenNoMapCanBeShown) {
  struct Case {
    std::uint32_t zoom;
    std::optional<test::FakeAnswer> answer;
    std::string failure;
  };
  const std::string big_png = [] {
    const auto png = test::encode_png(std::vector<std::uint8_t>(1025 * 2 * 4, 255), 1025, 2);
    return std::string(png.begin(), png.end());
  }();
  const Case cases[] = {
      {20, std::nullopt, "native map requested invalid zoom 20"},
      {5, test::FakeAnswer{503, ""}, "no native map tiles loaded for Voyager style"},
      {5, test::FakeAnswer{200, "not a picture"}, "no native map tiles loaded for Voyager style"},
      {5, test::FakeAnswer{200, big_png}, "no native map tiles loaded for Voyager style"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    tiles.answer_all(c.answer);
    test::LogCapture log("debug");
    const NativeMapImage img = compose(48.8584, 2.2945, 260, 220, c.zoom);
    EXPECT_EQ(img.lng, 2.2945);
    EXPECT_EQ(img.width, 260u);
    EXPECT_EQ(img.height, 220u);
    EXPECT_EQ(img.zoom, c.zoom);
    EXPECT_DOUBLE_EQ(img.lat, 48.8584);
    expect_placeholder(img);
    EXPECT_EQ(log.find("Native map tile load failed: " + c.failure, log::Level::Warn).size(), 1u);
    EXPECT_EQ(
        log.find("Native map placeholder displayed for Voyager: Map unavailable", log::Level::Warn).size(),
        1u);
  }
  // A centre that is not a number is refused before any request.
  tiles.answer_all(std::nullopt);
  const std::size_t asked = tiles.requests().size();
  test::LogCapture log;
  expect_placeholder(compose(std::nan(""), 2.0, 50, 40, 5));
  EXPECT_EQ(tiles.requests().size(), asked);
  EXPECT_EQ(
      log.find("Native map tile load failed: native map requested an invalid centre nan, 2", log::Level::Warn)
          .size(),
      1u);
  // Zoom 19 is still served.
  tiles.answer_all(std::nullopt);
  const NativeMapImage z19 = compose(48.8584, 2.2945, 260, 220, 19);
  EXPECT_NE(pixel(z19, 130, 110), (std::array<int, 4>{8, 35, 50, 255}));
  EXPECT_TRUE(targets().contains("/rastertiles/voyager/19/265485/180365.png")) << *targets().begin();
}

TEST_F(PreviewFixture, TileFailuresLogTheirKind) {
  test::LogCapture log("debug");
  tiles.answer_all(test::FakeAnswer{404, "gone"});
  compose(0.0, 0.0, 100, 100, 1);
  EXPECT_FALSE(log.find("Native map tile request failed", log::Level::Debug).empty());
  tiles.answer_all(test::FakeAnswer{200, std::string(kMaxMapTileBodyBytes + 1, 'x')});
  compose(0.0, 0.0, 100, 100, 1);
  EXPECT_FALSE(log.find("Native map tile body failed", log::Level::Debug).empty());
  tiles.answer_all(test::FakeAnswer{200, "garbage"});
  compose(0.0, 0.0, 100, 100, 1);
  EXPECT_FALSE(log.find("Native map tile decode failed", log::Level::Debug).empty());
  EXPECT_EQ(cache.size(), 0u);
}

TEST(NativeMapTileCache, FullCacheDropsAQuarterBeforeInserting) {
  NativeMapTileCache cache;
  const auto tile = std::make_shared<const RgbaImage>(RgbaImage{1, 1, {1, 2, 3, 4}});
  for (int i = 0; i < 1024; ++i) cache.insert(fmt::format("Voyager:3:{}:0", i), tile);
  EXPECT_EQ(cache.size(), 1024u);
  cache.insert("Voyager:3:9999:0", tile);
  EXPECT_EQ(cache.size(), 769u);
  EXPECT_TRUE(cache.find("Voyager:3:9999:0"));
}

TEST(NativeMapPreview, SendsOneImageAndIgnoresAGoneReceiver) {
  MapTileServer tiles;
  auto [tx, rx] = NativeMapChannel::create();
  NativeMapRequest request{{1.0, 2.0, 0, 0, 3, MapStyle::Satellite}, tx, tiles.sources()};
  tx = {};
  run_native_map_preview(request);
  request.reply = {};
  const auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width, 0u);
  EXPECT_EQ(got->style, MapStyle::Satellite);
  EXPECT_TRUE(rx.closed());

  auto [tx2, rx2] = NativeMapChannel::create();
  { auto dropped = std::move(rx2); }
  run_native_map_preview({{0.0, 0.0, 0, 0, 3, MapStyle::Voyager}, tx2, tiles.sources()});  // no crash
}

}  // namespace
}  // namespace ostrel::streetview
