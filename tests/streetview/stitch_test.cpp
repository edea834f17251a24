// Stitching against the loopback imagery fake: the full grid, the metadata-sized crop, the crop of
// the service's black padding, the coarser-zoom fall-back, all tiles missing, a newer load
// arriving while the tiles are collected, and the stitched picture byte for byte against the
// tiles fetched one by one and pasted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "fakes/imagery_server.h"
#include "streetview/streetview.h"
#include "support/log_capture.h"
#include "support/test_pictures.h"

namespace ostrel::streetview {
namespace {

using namespace std::chrono_literals;
using test::FakeTile;
using test::ImageryServer;
using test::Rgb;

struct StitchFixture : ::testing::Test {
  ImageryServer imagery;
  StreetViewClient client;
  SharedLoadGeneration generation = std::make_shared<LoadGeneration>();
  LoadToken token{generation, 0};

  void SetUp() override {
    imagery.add_pano({.pano_id = "pano"});  // no tile sizes: every zoom has its default grid
    client = imagery.client();
    ASSERT_TRUE(client);
  }
  void black(std::uint32_t zoom, std::uint32_t x, std::uint32_t y) {
    imagery.set_tile("pano", zoom, x, y, FakeTile{.colour = Rgb{0, 0, 0}});
  }
  std::size_t requests_at_zoom(std::uint32_t zoom) const {
    std::size_t n = 0;
    for (const auto& r : imagery.requests())
      if (r.target.ends_with("&zoom=" + std::to_string(zoom))) ++n;
    return n;
  }
};

Rgb pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = img.rgba.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return Rgb{p[0], p[1], p[2]};
}

bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= 3 && std::abs(a.g - b.g) <= 3 && std::abs(a.b - b.b) <= 3;
}

TEST_F(StitchFixture, ZoomThreeWithoutSizeIsTheWholeGridWithEachTileInItsPlace) {
  test::LogCapture logs;
  // One tile larger than its cell is clipped to it, not left out.
  imagery.set_tile("pano", 3, 7, 3, FakeTile{.body = ImageryServer::jpeg(Rgb{200, 10, 90}, 640)});
  auto image = stitch_pano(client, "pano", 3, std::nullopt, token);
  ASSERT_TRUE(image) << error_text(image.error());
  EXPECT_EQ(image->width, 4096u);
  EXPECT_EQ(image->height, 2048u);
  EXPECT_EQ(requests_at_zoom(3), 32u);
  // The tiles come over the client's few kept connections, not one connection each.
  EXPECT_LE(imagery.server().connections_accepted(), util::HttpClient::kMaxIdleConnections);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 8; ++x) {
      const Rgb want = x == 7 && y == 3 ? Rgb{200, 10, 90} : ImageryServer::default_colour(x, y, 3);
      EXPECT_TRUE(near(pixel(*image, x * 512 + 256, y * 512 + 256), want)) << x << "," << y;
    }
  EXPECT_EQ(
      logs.find("Downloading Street View pano pano at zoom 3 (8×4 tiles, image 4096×2048px, stitch canvas "
                "4096×2048px)")
          .size(),
      1u);
  EXPECT_EQ(logs.find("Panorama stitched: 4096×2048 (32/32 tiles)").size(), 1u);
  EXPECT_EQ(
      logs.find("real_tiles=32 blank_tiles=0 failed_tiles=0 pixel_extent=Some((4096, 2048)) tile_extent=None "
                "chosen_extent=Some((4096, 2048)) blank_coords=[]")
          .size(),
      1u);
}

TEST_F(StitchFixture, AMetadataSizeBelowTheGridIsCroppedToIt) {
  test::LogCapture logs;
  auto image = stitch_pano(client, "pano", 3, TileSize{4000, 1900}, token);
  ASSERT_TRUE(image) << error_text(image.error());
  EXPECT_EQ(image->width, 4000u);
  EXPECT_EQ(image->height, 1900u);
  EXPECT_EQ(image->rgba.size(), 4000u * 1900u * 4u);
  // Rows keep their place after the crop: the last tile column and row are still there.
  EXPECT_TRUE(near(pixel(*image, 3999, 1899), ImageryServer::default_colour(7, 3, 3)));
  EXPECT_TRUE(near(pixel(*image, 3583, 1535), ImageryServer::default_colour(6, 2, 3)));
  EXPECT_EQ(
      logs.find("Panorama pano z3 cropping stitch canvas 4096×2048 to Google metadata size 4000×1900").size(),
      1u);
  EXPECT_EQ(logs.find("Panorama stitched: 4000×1900 (32/32 tiles, metadata-sized crop)").size(), 1u);
}

TEST_F(StitchFixture, BlackRightColumnsAndBottomRowIsCroppedToTheTwoToOneExtent) {
  test::LogCapture logs;
  for (std::uint32_t y = 0; y < 4; ++y) black(3, 6, y), black(3, 7, y);
  for (std::uint32_t x = 0; x < 6; ++x) black(3, x, 3);
  auto image = stitch_pano(client, "pano", 3, std::nullopt, token);
  ASSERT_TRUE(image) << error_text(image.error());
  EXPECT_EQ(image->width, 3072u);
  EXPECT_EQ(image->height, 1536u);
  EXPECT_TRUE(near(pixel(*image, 3071, 1535), ImageryServer::default_colour(5, 2, 3)));
  EXPECT_EQ(logs.find("Tile (7,3,z3) remained blank after 4 attempt(s); treating as possible Google padding",
                      log::Level::Warn)
                .size(),
            1u);
  EXPECT_EQ(
      logs.find("Panorama pano has Google black padding at zoom 3 (14 blank tile(s)); cropping 4096×2048 -> "
                "3072×1536 (aspect 2.000)",
                log::Level::Warn)
          .size(),
      1u);
  EXPECT_EQ(
      logs.find(
              "tile_extent=Some((3072, 1536)) chosen_extent=Some((3072, 1536)) blank_coords=[0,3 1,3 2,3 3,3 "
              "4,3 5,3 6,0 6,1 6,2 6,3 7,0 7,1 7,2 7,3]")
          .size(),
      1u);
  EXPECT_EQ(logs.find("Panorama stitched: 3072×1536 (18/32 real tiles, 14 padding tile(s) cropped)").size(),
            1u);
}

TEST_F(StitchFixture, BlankTilesBesideAFailedTileFallBackOneZoom) {
  test::LogCapture logs;
  for (std::uint32_t y = 0; y < 4; ++y) black(3, 7, y);
  // An undecodable tile fails at once (it is not rebuilt from its parent).
  imagery.set_tile("pano", 3, 2, 0, FakeTile{.body = std::string("not a picture")});
  auto image = stitch_pano(client, "pano", 3, std::nullopt, token);
  ASSERT_TRUE(image) << error_text(image.error());
  EXPECT_EQ(image->width, 2048u);
  EXPECT_EQ(image->height, 1024u);
  EXPECT_TRUE(near(pixel(*image, 1792, 768), ImageryServer::default_colour(3, 1, 2)));
  EXPECT_EQ(logs.find("real_tiles=27 blank_tiles=4 failed_tiles=1").size(), 1u);
  EXPECT_EQ(logs.find("failed_by_cause=(status 0, transport 0, decode 1)").size(), 1u);
  EXPECT_EQ(logs.find("Panorama pano incomplete at zoom 3: stitched 27/32 tiles; retrying at zoom 2",
                      log::Level::Warn)
                .size(),
            1u);
  EXPECT_EQ(logs.find("Panorama stitched: 2048×1024 (8/8 tiles)").size(), 1u);
}

TEST_F(StitchFixture, EveryTileMissingNamesTheCountAndThePano) {
  test::LogCapture logs;
  auto image = stitch_pano(client, "gone", 3, std::nullopt, token);
  ASSERT_FALSE(image);
  EXPECT_EQ(error_text(image.error()),
            "All 32 tiles returned 404 — pano gone is inaccessible (indoor/unavailable)");
  EXPECT_EQ(logs.find("failed_tiles=32").size(), 1u);
  EXPECT_EQ(logs.find("failed_by_cause=(status 32, transport 0, decode 0)").size(), 1u);
}

TEST_F(StitchFixture, ANewLoadDuringCollectionCancelsWithoutACoarserRetry) {
  // The last tile, collected first, is slow: the generation moves on while the stitch waits.
  imagery.set_tile("pano", 3, 7, 3, FakeTile{.delay = 400ms});
  std::thread newer([&] {
    ASSERT_TRUE(imagery.wait_for_requests(32));
    generation->advance();
  });
  auto image = stitch_pano(client, "pano", 3, std::nullopt, token);
  newer.join();
  ASSERT_FALSE(image);
  EXPECT_TRUE(is_cancelled(image.error()));
  EXPECT_EQ(requests_at_zoom(2), 0u);
  // A stale load does not start at all.
  auto again = stitch_pano(client, "pano", 2, std::nullopt, token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_cancelled(again.error()));
  EXPECT_EQ(requests_at_zoom(2), 0u);
}

// A tile with fine texture (noise over gradients), so that any change in how it is decoded or
// placed shows in its bytes.
std::vector<std::uint8_t> textured(std::uint32_t side, std::uint32_t seed) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(side) * side * 4);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    noise = noise * 1664525u + 1013904223u;
    const auto x = static_cast<std::uint32_t>(i / 4 % side), y = static_cast<std::uint32_t>(i / 4 / side);
    px[i] = static_cast<std::uint8_t>(x / 2 + seed * 29 + (noise >> 28));
    px[i + 1] = static_cast<std::uint8_t>(y / 2 + (noise >> 26 & 31));
    px[i + 2] = static_cast<std::uint8_t>(((x ^ y) & 0x7f) + seed * 7);
    px[i + 3] = 255;
  }
  return px;
}
std::string textured_jpeg(std::uint32_t side, std::uint32_t seed) {
  const auto px = textured(side, seed);
  const auto jpeg = image::encode_jpeg(px, {side, side}, 85);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

// The stitch's picture is what the tiles fetched one at a time and pasted at their places on a
// transparent black canvas of the whole grid, then cut to the picture's size, make: JPEG tiles
// that go straight into their cells, a PNG tile, a smaller JPEG, a tile rebuilt from its parent
// and, with the service's size, cells clipped at the right and the bottom.
TEST_F(StitchFixture, ThePictureIsTheTilesFetchedOneByOneAndPasted) {
  struct Case {
    const char* name;
    std::optional<TileSize> size;
  };
  const Case cases[] = {{"whole grid", std::nullopt}, {"service size", TileSize{1800, 900}}};
  // Zoom 2: a grid of 4 x 2 tiles, 2048 x 1024.
  for (std::uint32_t i = 0; i < 8; ++i)
    imagery.set_tile("pano", 2, i % 4, i / 4, FakeTile{.body = textured_jpeg(512, i)});
  imagery.set_tile("pano", 2, 1, 0, FakeTile{.body = [] {
                     const auto png = test::encode_png(textured(512, 40), 512, 512);
                     return std::string(png.begin(), png.end());
                   }()});
  imagery.set_tile("pano", 2, 2, 1, FakeTile{.body = textured_jpeg(256, 41)});
  imagery.set_tile("pano", 2, 0, 1, FakeTile{.statuses = {404}});  // filled from zoom 1

  RgbaImage grid{2048, 1024, {}};
  grid.rgba.assign(std::size_t{2048} * 1024 * 4, 0);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      auto tile = fetch_tile(client, "pano", x, y, 2, token);
      ASSERT_TRUE(tile) << error_text(tile.error());
      for (std::uint32_t row = 0; row < std::min(tile->height, 512u); ++row)
        std::memcpy(grid.rgba.data() + ((std::size_t{y} * 512 + row) * 2048 + x * 512) * 4,
                    tile->rgba.data() + std::size_t{row} * tile->width * 4, std::min(tile->width, 512u) * 4);
    }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = stitch_pano(client, "pano", 2, c.size, token);
    ASSERT_TRUE(image) << error_text(image.error());
    const std::uint32_t w = c.size ? c.size->width : 2048, h = c.size ? c.size->height : 1024;
    ASSERT_EQ(image->width, w);
    ASSERT_EQ(image->height, h);
    ASSERT_EQ(image->rgba.size(), std::size_t{w} * h * 4);
    std::size_t differing_rows = 0;
    for (std::uint32_t row = 0; row < h; ++row)
      differing_rows += std::memcmp(image->rgba.data() + std::size_t{row} * w * 4,
                                    grid.rgba.data() + std::size_t{row} * 2048 * 4, std::size_t{w} * 4) != 0;
    EXPECT_EQ(differing_rows, 0u);
  }
}

// A stitch into the spare memory of an earlier panorama (every byte of it bright) shows the same as
// one into fresh memory, also where no tile lands (beside a tile smaller than its cell), with the
// picture cut to the service's size, and with the black padding tiles cut away.
TEST_F(StitchFixture, ASpareCanvasShowsNothingOfThePanoramaBefore) {
  struct Case {
    const char* name;
    std::optional<TileSize> size;
    std::uint32_t width, height;  // of the picture
  };
  const Case cases[] = {{"whole grid", std::nullopt, 2048, 1024},
                        {"service size inside the spare", TileSize{2000, 1000}, 2000, 1000},
                        {"black padding cropped", std::nullopt, 1536, 768}};
  // Zoom 2: a grid of 4 x 2 tiles, 2048 x 1024.
  imagery.set_tile("pano", 2, 1, 0, FakeTile{.body = ImageryServer::jpeg(Rgb{30, 160, 60}, 256)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.width == 1536)
      for (std::uint32_t y = 0; y < 2; ++y) black(2, 3, y);
    auto fresh = stitch_pano(client, "pano", 2, c.size, token);
    ASSERT_TRUE(fresh) << error_text(fresh.error());

    CanvasSpare spare;
    image::PixelBytes before;
    before.assign(std::size_t{2048} * 1024 * 4, 0xEE);
    const std::uint8_t* memory = before.data();
    spare.keep(std::move(before));
    auto reused = stitch_pano(client, "pano", 2, c.size, token, &spare);
    ASSERT_TRUE(reused) << error_text(reused.error());
    EXPECT_EQ(reused->rgba.data(), memory);
    EXPECT_EQ(spare.held_bytes(), 0u);
    ASSERT_EQ(reused->width, c.width);
    ASSERT_EQ(reused->height, c.height);
    ASSERT_EQ(fresh->width, c.width);
    EXPECT_TRUE(reused->rgba == fresh->rgba);
    // Beside the small tile, the cell is transparent black.
    const std::uint8_t* p = reused->rgba.data() + (std::size_t{300} * c.width + 900) * 4;
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  }
}

TEST(StreetViewStitch, TileCoordinateText) {
  std::vector<TileCoord> many;
  for (std::uint32_t i = 0; i < 27; ++i) many.emplace_back(i, i % 3);
  const std::vector<TileCoord> two = {{1, 2}, {13, 0}};
  EXPECT_EQ(format_tile_coords({}), "");
  EXPECT_EQ(format_tile_coords(two), "1,2 13,0");
  EXPECT_EQ(format_tile_coords(std::span(many).first(24)).find("more"), std::string::npos);
  const std::string text = format_tile_coords(many);
  EXPECT_TRUE(text.starts_with("0,0 1,1 2,2 3,0 ")) << text;
  EXPECT_TRUE(text.ends_with(" 23,2 +3 more")) << text;
}

TEST(StreetViewStitch, AServiceSizeBeyondAnyPanoramaIsRefusedBeforeAnyRequest) {
  ImageryServer imagery;
  const LoadToken token{std::make_shared<LoadGeneration>(), 0};
  auto image = stitch_pano(imagery.client(), "pano", 5, TileSize{200'000, 100'000}, token);
  ASSERT_FALSE(image);
  EXPECT_NE(error_text(image.error()).find("canvas, more than 32768×16384"), std::string::npos);
  EXPECT_TRUE(imagery.requests().empty());
}

}  // namespace
}  // namespace ostrel::streetview
