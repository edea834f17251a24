// Street View downloads against the least they can cost, in one run:
// - 64 JPEG tiles of 512 x 512 fetched one after another with fetch_tile from the loopback imagery
//   fake (request, body, decode to RGBA and the blank test), against TurboJPEG decoding the same
//   64 bodies to RGBA: "tile fetch ratio X (goal <= 1.5)".
// - A walk past eight panoramas of 128 such tiles each (zoom 4, 8192 x 4096), one goto_pano a
//   step as a user steps along a street, the cache full (every step evicts a panorama): a step
//   against the summed one-thread TurboJPEG decode of the same tiles divided by the stitch's
//   threads: "stitch time ... ratio X (goal <= 1.3)"; and a step's peak resident memory growth
//   against one canvas: "stitch memory ... ratio X (goal <= 1.5)". Beside it, for judging that
//   figure on a loaded machine: the same bodies decoded by as many threads at once (what the
//   cores the machine gives now can do), and the CPU time of a step in all threads (the fake
//   server's included) against that of the one-thread decode, which the load does not change.
// - A 4800 x 3600 native map picture composed with compose_native_map from tiles already in its
//   cache (zoom 17, the 20 x 16 tiles that cover it), against one copy of the same number of
//   bytes into a new buffer: "map compose ratio X (goal <= 2)".
// The machine's load average is printed with the figures. The allocator runs under the runtime's
// policy (platform::keep_freed_memory_for_reuse), as the stitch does in the program.
// `streetview_bench stitch [steps]` runs the walk alone, without the decodes, for a profiler.
//
// Each time is the median of several interleaved rounds, as single runs on a shared machine
// swing widely.
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/imagery_server.h"
#include "fakes/map_tile_server.h"
#include "image/image.h"
#include "platform/memory.h"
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

// Decodes every body to RGBA with TurboJPEG on this thread; false (with a message) on a failure.
bool decode_all(tjhandle tj, const std::vector<std::string>& bodies, std::vector<unsigned char>& rgba) {
  for (const std::string& body : bodies) {
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(body.data()), body.size(), rgba.data(), 512,
                      0, 512, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0) {
      std::fprintf(stderr, "TurboJPEG failed: %s\n", tjGetErrorStr2(tj));
      return false;
    }
  }
  return true;
}

// Decodes every body to RGBA with TurboJPEG on `threads` threads at once, each with its own
// decoder and buffer, taking the bodies in turn; false on a failure.
bool decode_parallel(const std::vector<std::string>& bodies, std::size_t threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      tjhandle tj = tjInitDecompress();
      std::vector<unsigned char> rgba(512 * 512 * 4);
      for (std::size_t i; (i = next++) < bodies.size();)
        if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(bodies[i].data()), bodies[i].size(),
                          rgba.data(), 512, 0, 512, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0)
          ok = false;
      tjDestroy(tj);
    });
  for (auto& w : workers) w.join();
  return ok;
}

// CPU time of the whole process, every thread's, in ms.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A line "Name:   1234 kB" of /proc/self/status, in bytes.
std::uint64_t status_bytes(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream v(line.substr(name.size() + 1));
      std::uint64_t kb = 0;
      v >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux: "5" to clear_refs).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

constexpr std::uint32_t kStitchZoom = 4;  // 16 x 8 tiles, 8192 x 4096 (quality 2)
constexpr std::uint8_t kStitchQuality = kStitchZoom - 2;
constexpr std::uint32_t kStitchTiles = 128;
constexpr std::size_t kStitchThreads = 8;  // the stitch's workers for a grid of 8 tiles or more
// The cache's budget keeps six of these 128 MiB panoramas: a walk past eight in turn misses the
// cache at every step once it is full, and every such step evicts the oldest panorama.
constexpr int kVisitPanos = 8;
constexpr int kVisitSteps = 16;  // measured, after one walk past all eight

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A walk through eight panoramas of 128 textured tiles at zoom 4 (no metadata size) as a user
// takes it: each step loads the next panorama with goto_pano (metadata, stitch, into the cache)
// while the one before stays on show. The steps with a full cache are measured, each followed by
// the one-thread and the many-thread decode of the same bodies; `decode` false leaves those out
// (for a profiler).
bool stitch_section(ostrel::test::ImageryServer& imagery, const ostrel::streetview::StreetViewClient& client,
                    int steps, bool decode) {
  using namespace ostrel;
  std::vector<std::string> bodies;
  for (std::uint32_t i = 0; i < kStitchTiles; ++i) bodies.push_back(textured_jpeg(1000 + i));
  for (int p = 0; p < kVisitPanos; ++p) {
    const std::string id = "visit-" + std::to_string(p);
    imagery.add_pano({.pano_id = id});
    for (std::uint32_t i = 0; i < kStitchTiles; ++i)
      imagery.set_tile(id, kStitchZoom, i % 16, i / 16, test::FakeTile{.body = bodies[i]});
  }
  const auto state = streetview::StreetViewStateHandle::make(streetview::make_street_view_state(client, {}));
  image::SharedEquirectImage shown;  // what the walls show while the next panorama loads
  int visited = 0;
  const auto step = [&]() -> bool {
    const std::string id = "visit-" + std::to_string(visited++ % kVisitPanos);
    auto pano = streetview::goto_pano(state, id, kStitchQuality);
    if (!pano || !pano->image || pano->image->width != 8192 || pano->image->height != 4096) {
      std::fprintf(stderr, "step to %s failed: %s\n", id.c_str(),
                   pano ? "wrong size" : streetview::error_text(pano.error()).c_str());
      return false;
    }
    shown = pano->image;
    return true;
  };
  // The first walk: six steps into fresh memory while the cache fills, then the first evictions.
  std::vector<double> filling_ms;
  for (int p = 0; p < kVisitPanos; ++p) {
    const auto t0 = Clock::now();
    if (!step()) return false;
    if (p < 6) filling_ms.push_back(ms_between(t0, Clock::now()));
  }

  tjhandle tj = tjInitDecompress();
  std::vector<unsigned char> rgba(512 * 512 * 4);
  const std::uint64_t canvas_bytes = 8192ull * 4096 * 4;
  const std::string load_before = load_average();
  std::vector<double> step_ms, step_cpu, decode_ms, decode_cpu, parallel_ms, memory_ratio;
  for (int n = 0; n < steps; ++n) {
    const std::uint64_t rss_before = status_bytes("VmRSS");
    reset_peak_rss();
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    if (!step()) return false;
    const auto t1 = Clock::now();
    const double c1 = cpu_ms();
    const std::uint64_t peak = status_bytes("VmHWM");
    step_ms.push_back(ms_between(t0, t1));
    step_cpu.push_back(c1 - c0);
    memory_ratio.push_back(static_cast<double>(peak > rss_before ? peak - rss_before : 0) / canvas_bytes);
    if (!decode) continue;
    const double c2 = cpu_ms();
    const auto t2 = Clock::now();
    if (!decode_all(tj, bodies, rgba)) return false;
    const auto t3 = Clock::now();
    const double c3 = cpu_ms();
    if (!decode_parallel(bodies, kStitchThreads)) return false;
    const auto t4 = Clock::now();
    decode_ms.push_back(ms_between(t2, t3));
    decode_cpu.push_back(c3 - c2);
    parallel_ms.push_back(ms_between(t3, t4));
  }
  tjDestroy(tj);
  const double stitch = median(step_ms);
  std::printf(
      "a walk past %d panoramas of 128 tiles (zoom 4, 8192 x 4096), a step with the cache full: %.1f ms "
      "(median of %d), %.1f ms of CPU in all threads; the first 6 steps, into fresh memory while the cache "
      "fills: %.1f ms\n",
      kVisitPanos, stitch, steps, median(step_cpu), median(filling_ms));
  std::printf("stitch memory: peak growth in a step over the %.0f MiB canvas ratio %.2f (goal <= 1.5)\n",
              canvas_bytes / 1048576.0, median(memory_ratio));
  if (!decode) return true;
  const double one_thread = median(decode_ms), parallel = median(parallel_ms);
  const double floor = one_thread / kStitchThreads;
  std::printf(
      "128 bodies decoded with TurboJPEG on one thread: %.1f ms (%.1f ms of CPU), / %zu threads = %.1f ms\n",
      one_thread, median(decode_cpu), kStitchThreads, floor);
  std::printf(
      "128 bodies decoded by %zu threads at once: %.1f ms, %.2fx the one-thread decode / %zu (what the cores "
      "the machine gives now allow); a step takes %.2fx this\n",
      kStitchThreads, parallel, parallel / floor, kStitchThreads, stitch / parallel);
  std::printf(
      "step CPU: %.1f ms against the decode's %.1f ms, %.2fx (the step's cost beyond decoding, whatever "
      "the load)\n",
      median(step_cpu), median(decode_cpu), median(step_cpu) / median(decode_cpu));
  std::printf("stitch time: %.1f ms a step of the walk against %.1f ms ratio %.2f (goal <= 1.3)\n", stitch,
              floor, stitch / floor);
  std::printf("load average %s before the steps, %s after\n", load_before.c_str(), load_average().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  platform::keep_freed_memory_for_reuse();
  test::ImageryServer imagery;
  imagery.add_pano({.pano_id = "bench", .tile_sizes = {{4096, 8192}}});
  std::vector<std::string> bodies;
  for (std::uint32_t i = 0; i < kTiles; ++i) {
    bodies.push_back(textured_jpeg(i));
    imagery.set_tile("bench", 0, i % 8, i / 8, test::FakeTile{.body = bodies.back()});
  }
  const streetview::StreetViewClient client = imagery.client();
  const streetview::LoadToken token{std::make_shared<streetview::LoadGeneration>(), 0};
  if (argc > 1 && std::string(argv[1]) == "stitch")
    return stitch_section(imagery, client, argc > 2 ? std::max(1, std::atoi(argv[2])) : 40, false) ? 0 : 1;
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
    if (!decode_all(tj, bodies, rgba)) return 1;
    const auto t2 = Clock::now();
    fetch_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    decode_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double fetch = median(fetch_ms);
  const double decode = median(decode_ms);
  std::printf("64 tiles fetched with fetch_tile: %.1f ms (median of %d)\n", fetch, kRounds);
  std::printf("64 bodies decoded with TurboJPEG: %.1f ms (median of %d)\n", decode, kRounds);
  std::printf("tile fetch: %.1f ms against decode %.1f ms ratio %.2f (goal <= 1.5)\n", fetch, decode,
              fetch / decode);

  tjDestroy(tj);
  if (!stitch_section(imagery, client, kVisitSteps, true)) return 1;
  // The native map's largest picture, every tile served from the cache.
  {
    test::MapTileServer tiles;
    streetview::NativeMapTileCache cache;
    streetview::NativeMapRequest request;
    request.lat = 48.8584;
    request.lng = 2.2945;
    request.width = 4800;
    request.height = 3600;
    request.zoom = 17;
    request.sources = tiles.sources();
    const streetview::NativeMapImage warm = streetview::compose_native_map(request, cache);
    const std::size_t fetched = tiles.requests().size();
    const std::vector<std::uint8_t> source(warm.pixels.size(), 7);
    std::vector<double> compose_ms, copy_ms;
    for (int round = 0; round < kRounds; ++round) {
      const auto t0 = Clock::now();
      const streetview::NativeMapImage picture = streetview::compose_native_map(request, cache);
      const auto t1 = Clock::now();
      const std::vector<std::uint8_t> copy(source);  // a new buffer, as the picture is
      const auto t2 = Clock::now();
      if (picture.pixels.size() != source.size() || copy[copy.size() / 2] != 7) return 1;
      compose_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      copy_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    if (tiles.requests().size() != fetched) std::fprintf(stderr, "the cache missed tiles\n");
    const double compose = median(compose_ms), one_copy = median(copy_ms);
    std::printf(
        "4800 x 3600 map composed from %zu cached tiles: %.1f ms; one copy of its %.0f MiB: %.1f ms\n",
        cache.size(), compose, source.size() / 1048576.0, one_copy);
    std::printf("map compose: %.1f ms against one copy %.1f ms ratio %.2f (goal <= 2)\n", compose, one_copy,
                compose / one_copy);
  }
  std::printf("load average %s on %u threads\n", load_average().c_str(), std::thread::hardware_concurrency());
  return 0;
}
