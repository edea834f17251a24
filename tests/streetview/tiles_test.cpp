// Tile download against the loopback imagery fake: the two address forms, retries with their
// waits, blank tiles, the rebuild from the parent tile, cancellation and the tile task.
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

struct TileFixture : ::testing::Test {
  ImageryServer imagery;
  StreetViewClient client;
  SharedLoadGeneration generation = std::make_shared<LoadGeneration>();
  LoadToken token{generation, 0};

  void SetUp() override {
    // Street tiles up to zoom 4 (8192 x 4096), no size limits on photo panoramas.
    imagery.add_pano({.pano_id = "pano",
                      .tile_sizes = {{512, 256}, {1024, 512}, {2048, 1024}, {4096, 2048}, {8192, 4096}}});
    imagery.add_pano({.pano_id = "AF1QipPhoto"});
    imagery.add_pano({.pano_id = "a+b/c"});
    client = imagery.client();
    ASSERT_TRUE(client);
  }
  std::vector<test::LoggedRequest> tile_requests() const {
    std::vector<test::LoggedRequest> out;
    for (auto& r : imagery.requests())
      if (!r.target.starts_with("/$rpc")) out.push_back(r);
    return out;
  }
  // Fetches tile (1,1,z2), which comes on the third attempt, after waits of 180 and 360 ms.
  void expect_third_attempt_serves_tile_1_1_z2();
};

std::string bytes_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

bool is_colour(const RgbaImage& img, test::Rgb c, int tolerance = 3) {
  const std::uint8_t* p =
      img.rgba.data() + (static_cast<std::size_t>(img.height / 2) * img.width + img.width / 2) * 4;
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance &&
         std::abs(p[2] - c.b) <= tolerance;
}

void TileFixture::expect_third_attempt_serves_tile_1_1_z2() {
  auto tile = fetch_tile(client, "pano", 1, 1, 2, token);
  ASSERT_TRUE(tile) << error_text(tile.error());
  EXPECT_TRUE(is_colour(*tile, ImageryServer::default_colour(1, 1, 2)));
  const auto log = tile_requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_GE(log[1].at - log[0].at, 180ms);
  EXPECT_GE(log[2].at - log[1].at, 360ms);
}

TEST_F(TileFixture, AddressFormsOfBothHosts) {
  EXPECT_EQ(tile_url(client.endpoints, "AF1QipPhoto", 1, 0, 3),
            imagery.base_url() + "/p/AF1QipPhoto=x1-y0-z3");
  EXPECT_EQ(tile_url(client.endpoints, "CIHMx", 0, 0, 2), imagery.base_url() + "/p/CIHMx=x0-y0-z2");
  EXPECT_EQ(tile_url(client.endpoints, "a+b/c", 2, 1, 3),
            imagery.base_url() + "/v1/tile?cb_client=maps_sv.tactile&panoid=a%2Bb%2Fc&x=2&y=1&zoom=3");
  // A photo id is put into the path as it is; only what would end the path segment is encoded,
  // so a photo id cannot step out of its path.
  EXPECT_EQ(tile_url(client.endpoints, "AF1Qip-a_b+c=d", 0, 0, 1),
            imagery.base_url() + "/p/AF1Qip-a_b+c=d=x0-y0-z1");
  EXPECT_EQ(tile_url(client.endpoints, "AF1Qip/../x?y#z", 0, 0, 1),
            imagery.base_url() + "/p/AF1Qip%2F..%2Fx%3Fy%23z=x0-y0-z1");

  auto photo = fetch_tile(client, "AF1QipPhoto", 1, 0, 3, token);
  ASSERT_TRUE(photo) << error_text(photo.error());
  EXPECT_EQ(photo->width, 512u);
  EXPECT_TRUE(is_colour(*photo, ImageryServer::default_colour(1, 0, 3)));
  auto plus = fetch_tile(client, "a+b/c", 2, 1, 3, token);
  ASSERT_TRUE(plus) << error_text(plus.error());
  const auto log = tile_requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/p/AF1QipPhoto=x1-y0-z3");
  EXPECT_EQ(log[1].target, "/v1/tile?cb_client=maps_sv.tactile&panoid=a%2Bb%2Fc&x=2&y=1&zoom=3");
  EXPECT_NE(log[1].head.find(std::string(kStreetViewUserAgent)), std::string::npos);
}

TEST_F(TileFixture, TransientStatusesAreRetriedAfterDoublingWaits) {
  test::LogCapture logs("debug");
  imagery.set_tile("pano", 2, 1, 1, FakeTile{.statuses = {503, 503, 200}});
  expect_third_attempt_serves_tile_1_1_z2();
  EXPECT_EQ(
      logs.find("Tile (1,1,z2) status 503 Service Unavailable on attempt 1/4, retrying", log::Level::Debug)
          .size(),
      1u);
  EXPECT_EQ(
      logs.find("Tile (1,1,z2) status 503 Service Unavailable on attempt 2/4, retrying", log::Level::Debug)
          .size(),
      1u);
}

TEST_F(TileFixture, CutBodiesAreRetriedAndNamedAsBodyFailures) {
  test::LogCapture logs("debug");
  imagery.set_tile("pano", 2, 1, 1, FakeTile{.cut_bodies = 2});
  expect_third_attempt_serves_tile_1_1_z2();
  EXPECT_EQ(logs.find("Tile (1,1,z2) body failed on attempt 1/4: ", log::Level::Debug).size(), 1u);
  EXPECT_EQ(logs.find("Tile (1,1,z2) body failed on attempt 2/4: ", log::Level::Debug).size(), 1u);
  EXPECT_TRUE(logs.find("request failed on attempt", log::Level::Debug).empty());

  // Cut on every attempt at zoom 1: the last attempt's failure is the tile's error.
  imagery.set_tile("pano", 1, 0, 0, FakeTile{.cut_bodies = 4});
  auto cut = fetch_tile(client, "pano", 0, 0, 1, token);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(error_text(cut.error()).starts_with("Tile (0,0,z1) body failed on attempt 4/4: "))
      << error_text(cut.error());
}

TEST_F(TileFixture, BlackOnEveryAttemptIsBlankAndNotRebuilt) {
  imagery.set_tile("pano", 3, 2, 1, FakeTile{.colour = test::Rgb{0, 0, 0}});
  // The task sees the fetch's TileDecodedBlank as a blank tile.
  TileSemaphore permits;
  const TileOutcome outcome = tile_task(permits, client, "pano", 2, 1, 3, token);
  ASSERT_TRUE(std::holds_alternative<TileBlank>(outcome));
  EXPECT_EQ(std::get<TileBlank>(outcome).x, 2u);
  EXPECT_EQ(std::get<TileBlank>(outcome).y, 1u);
  const auto log = tile_requests();
  ASSERT_EQ(log.size(), 4u);  // no request for the parent
  EXPECT_GE(log[1].at - log[0].at, 180ms);
  EXPECT_GE(log[2].at - log[1].at, 360ms);
  EXPECT_GE(log[3].at - log[2].at, 720ms);
}

TEST(StreetViewTileBlank, ExactlyThePercentageIsNotBlank) {
  // 200 samples in one row (every 16th pixel of 3200); 197 dark is 98.5 %, 198 is above it.
  for (const auto& [dark, blank] : {std::pair{197, false}, std::pair{198, true}, std::pair{200, true}}) {
    RgbaImage img{3200, 1, {}};
    img.rgba.assign(3200 * 4, 255);
    for (int i = 0; i < dark; ++i) {
      std::uint8_t* p = img.rgba.data() + static_cast<std::size_t>(i) * 16 * 4;
      p[0] = 7, p[1] = 0, p[2] = 7, p[3] = 241;
    }
    EXPECT_EQ(tile_is_blank(img), blank) << dark;
  }
  RgbaImage transparent{16, 16, {}};
  transparent.rgba.assign(16 * 16 * 4, 0);  // black but not opaque: not dark
  EXPECT_FALSE(tile_is_blank(transparent));
  EXPECT_FALSE(tile_is_blank(RgbaImage{}));  // no sample
}

// The reference upscale: the triangle filter written out in double precision.
std::vector<double> triangle_weights(std::uint32_t from, std::uint32_t to, std::uint32_t o) {
  const double scale = static_cast<double>(from) / to;
  const double centre = (o + 0.5) * scale;
  std::vector<double> w(from, 0.0);
  double sum = 0;
  for (std::int64_t i = static_cast<std::int64_t>(std::floor(centre - 1)) - 1; i <= std::ceil(centre + 1);
       ++i) {
    const double d = std::fabs(i + 0.5 - centre);
    if (d >= 1.0) continue;
    const auto idx = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, from - 1));
    w[idx] += 1.0 - d;
    sum += 1.0 - d;
  }
  for (double& v : w) v /= sum;
  return w;
}

TEST_F(TileFixture, NotFoundAboveZoomOneIsRebuiltFromTheParentQuadrant) {
  test::LogCapture logs("warn");
  // A lossless parent with structure: each pixel's colour follows its position.
  std::vector<std::uint8_t> parent_px(512 * 512 * 4);
  for (std::uint32_t y = 0; y < 512; ++y)
    for (std::uint32_t x = 0; x < 512; ++x) {
      std::uint8_t* p = parent_px.data() + (y * 512 + x) * 4;
      p[0] = static_cast<std::uint8_t>(x / 2), p[1] = static_cast<std::uint8_t>(y / 2),
      p[2] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256), p[3] = 255;
    }
  imagery.set_tile("pano", 3, 1, 1, FakeTile{.body = bytes_text(test::encode_png(parent_px, 512, 512))});
  imagery.set_tile("pano", 4, 3, 2, FakeTile{.statuses = {404}});

  auto tile = fetch_tile(client, "pano", 3, 2, 4, token);
  ASSERT_TRUE(tile) << error_text(tile.error());
  const auto log = tile_requests();
  ASSERT_EQ(log.size(), 2u);  // the 404 is not retried
  EXPECT_NE(log[1].target.find("&x=1&y=1&zoom=3"), std::string::npos);
  EXPECT_EQ(
      logs.find("Tile (3,2,z4) unusable (Tile (3,2,z4) status 404 Not Found); filling from zoom 3 parent",
                log::Level::Warn)
          .size(),
      1u);

  // x = 3 is odd: the right half; y = 2 is even: the top half.
  ASSERT_EQ(tile->width, 512u);
  ASSERT_EQ(tile->height, 512u);
  int worst = 0;
  for (std::uint32_t oy = 0; oy < 512; ++oy) {
    const auto wy = triangle_weights(256, 512, oy);
    for (std::uint32_t ox = 0; ox < 512; ox += 7) {
      const auto wx = triangle_weights(256, 512, ox);
      for (int ch = 0; ch < 4; ++ch) {
        double v = 0;
        for (std::uint32_t sy = 0; sy < 256; ++sy) {
          if (wy[sy] == 0) continue;
          for (std::uint32_t sx = 0; sx < 256; ++sx) {
            if (wx[sx] == 0) continue;
            v += wy[sy] * wx[sx] * parent_px[(sy * 512 + (sx + 256)) * 4 + ch];
          }
        }
        const int want = static_cast<int>(std::lround(v));
        worst = std::max(worst, std::abs(want - tile->rgba[(oy * 512 + ox) * 4 + ch]));
      }
    }
  }
  EXPECT_LE(worst, 1);
}

TEST_F(TileFixture, FailuresAtZoomOneAreFinal) {
  imagery.set_tile("pano", 1, 0, 0, FakeTile{.statuses = {404}});
  auto tile = fetch_tile(client, "pano", 0, 0, 1, token);
  ASSERT_FALSE(tile);
  EXPECT_EQ(error_text(tile.error()), "Tile (0,0,z1) status 404 Not Found");
  EXPECT_EQ(tile_requests().size(), 1u);

  test::LogCapture logs("warn");
  TileSemaphore permits;
  EXPECT_TRUE(std::holds_alternative<TileFailed>(tile_task(permits, client, "pano", 0, 0, 1, token)));
  EXPECT_EQ(logs.find("Tile (0,0) failed: Tile (0,0,z1) status 404 Not Found", log::Level::Warn).size(), 1u);
}

TEST_F(TileFixture, BodiesThatAreNoPictureOrTooLargeFailAtOnce) {
  std::vector<std::uint8_t> png = test::encode_png(std::vector<std::uint8_t>(4, 0), 1, 1);
  // IHDR width and height (big-endian) patched to 9000 x 100: refused from the header.
  const std::uint8_t wide[8] = {0, 0, 0x23, 0x28, 0, 0, 0, 100};
  std::memcpy(png.data() + 16, wide, sizeof wide);
  struct Case {
    std::string body;
    std::string part;
  };
  const Case cases[] = {{"not a picture", "not a picture"},
                        {bytes_text(png), "9000x100 pixels, more than 8192x8192"}};
  std::uint32_t x = 0;
  for (const Case& c : cases) {
    imagery.set_tile("pano", 2, x, 0, FakeTile{.body = c.body});
    const std::size_t before = tile_requests().size();
    auto tile = fetch_tile(client, "pano", x, 0, 2, token);
    ASSERT_FALSE(tile);
    EXPECT_NE(error_text(tile.error()).find(c.part), std::string::npos) << error_text(tile.error());
    EXPECT_EQ(tile_requests().size(), before + 1);  // no retry, no parent
    ++x;
  }
}

TEST_F(TileFixture, ANewerLoadEndsAWaitingFetchAtOnce) {
  imagery.set_tile("pano", 2, 0, 1, FakeTile{.statuses = {503}});
  std::optional<expected<RgbaImage, StreetViewError>> result;
  std::chrono::steady_clock::time_point ended;
  std::thread fetch([&] {
    result = fetch_tile(client, "pano", 0, 1, 2, token);
    ended = std::chrono::steady_clock::now();
  });
  // The third answer starts the 720 ms wait.
  ASSERT_TRUE(imagery.wait_for_requests(3));
  const auto bumped = std::chrono::steady_clock::now();
  generation->advance();
  fetch.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(std::holds_alternative<TileLoadCancelled>(result->error()));
  EXPECT_LT(ended - bumped, 500ms);  // far less than the wait it cut short
  EXPECT_EQ(tile_requests().size(), 3u);

  // A stale load does not start: not in the task, not in a fetch.
  TileSemaphore permits;
  const TileOutcome stale = tile_task(permits, client, "pano", 0, 0, 2, token);
  ASSERT_TRUE(std::holds_alternative<TileAborted>(stale));
  EXPECT_TRUE(std::holds_alternative<TileLoadCancelled>(std::get<TileAborted>(stale).error));
  EXPECT_EQ(tile_requests().size(), 3u);
}

TEST_F(TileFixture, TaskOutcomesAndTheClosedSemaphore) {
  TileSemaphore permits(1);
  const TileOutcome ok = tile_task(permits, client, "pano", 1, 0, 1, token);
  ASSERT_TRUE(std::holds_alternative<TileOk>(ok));
  EXPECT_EQ(std::get<TileOk>(ok).x, 1u);
  EXPECT_TRUE(is_colour(std::get<TileOk>(ok).image, ImageryServer::default_colour(1, 0, 1)));

  // The permit came back: a second task runs; after close none does.
  EXPECT_TRUE(std::holds_alternative<TileOk>(tile_task(permits, client, "pano", 0, 0, 1, token)));
  permits.close();
  const TileOutcome closed = tile_task(permits, client, "pano", 0, 0, 1, token);
  ASSERT_TRUE(std::holds_alternative<TileAborted>(closed));
  EXPECT_EQ(error_text(std::get<TileAborted>(closed).error), "tile semaphore closed");
}

TEST(StreetViewTileSemaphore, ClosingWakesAWaiter) {
  TileSemaphore permits(1);
  ASSERT_TRUE(permits.acquire());
  std::optional<bool> got;
  std::thread waiter([&] { got = permits.acquire(); });
  permits.close();
  waiter.join();
  EXPECT_EQ(got, false);
}

}  // namespace
}  // namespace ostrel::streetview
