// Street View tile download against the least it can cost: 64 JPEG tiles of 512 x 512 fetched one
// after another with fetch_tile from the loopback imagery fake (request, body, decode to RGBA and
// the blank test), against TurboJPEG decoding the same 64 bodies to RGBA in the same run. Prints
// both times and "tile fetch ratio X (goal <= 1.5)".
//
// Each measure is the median of several interleaved rounds, as single runs on a shared machine
// swing widely.
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "fakes/imagery_server.h"
#include "image/image.h"
#include "streetview/streetview.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kTiles = 64;
constexpr int kRounds = 7;

// A tile with the detail of a street photograph's JPEG (gradients and fine texture), so that
// decoding costs what a real tile costs.
std::string textured_jpeg(std::uint32_t seed) {
  ostrel::image::PixelBytes px(512 * 512 * 4);
  std::uint32_t noise = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < 512; ++y)
    for (std::uint32_t x = 0; x < 512; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * 512 + x) * 4;
      p[0] = static_cast<std::uint8_t>((x + seed * 13) / 2 + (noise >> 28));
      p[1] = static_cast<std::uint8_t>((y + seed * 7) / 2 + (noise >> 27 & 15));
      p[2] = static_cast<std::uint8_t>(((x ^ y) & 0x7f) + (noise >> 26 & 31));
      p[3] = 255;
    }
  auto jpeg = ostrel::image::encode_jpeg(px, {512, 512}, 85);
  return jpeg ? std::string(jpeg->begin(), jpeg->end()) : std::string();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace ostrel;
  test::ImageryServer imagery;
  imagery.add_pano({.pano_id = "bench", .tile_sizes = {{4096, 8192}}});
  std::vector<std::string> bodies;
  for (std::uint32_t i = 0; i < kTiles; ++i) {
    bodies.push_back(textured_jpeg(i));
    imagery.set_tile("bench", 0, i % 8, i / 8, test::FakeTile{.body = bodies.back()});
  }
  const streetview::StreetViewClient client = imagery.client();
  const streetview::LoadToken token{std::make_shared<streetview::LoadGeneration>(), 0};
  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> rgba(512 * 512 * 4);

  std::vector<double> fetch_ms, decode_ms;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = Clock::now();
    for (std::uint32_t i = 0; i < kTiles; ++i) {
      auto tile = streetview::fetch_tile(client, "bench", i % 8, i / 8, 0, token);
      if (!tile) {
        std::fprintf(stderr, "tile fetch failed: %s\n", streetview::error_text(tile.error()).c_str());
        return 1;
      }
    }
    const auto t1 = Clock::now();
    for (const std::string& body : bodies) {
      if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(body.data()), body.size(), rgba.data(),
                        512, 0, 512, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0) {
        std::fprintf(stderr, "TurboJPEG failed: %s\n", tjGetErrorStr2(tj));
        return 1;
      }
    }
    const auto t2 = Clock::now();
    fetch_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    decode_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  tjDestroy(tj);
  const double fetch = median(fetch_ms);
  const double decode = median(decode_ms);
  std::printf("64 tiles fetched with fetch_tile: %.1f ms (median of %d)\n", fetch, kRounds);
  std::printf("64 bodies decoded with TurboJPEG: %.1f ms (median of %d)\n", decode, kRounds);
  std::printf("tile fetch ratio %.2f (goal <= 1.5)\n", fetch / decode);
  return 0;
}
