// Splat scenes at the 1.5 M limit: loading a binary PLY of the usual 62 float properties against
// reading the same file's bytes (the floor), the back-to-front order step for a moved camera
// against std::stable_sort of the same keys (apart and in turns within one benchmark), the upload's exact
// order, and one software-rendered frame on three walls. Goals: load <= 3x the read; order step >= 6x faster
// than std::stable_sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/splat_order.h"
#include "platform/fs.h"
#include "renderer/renderer.h"
#include "wizard/wizard.h"

namespace {

namespace gs = ostrel::gaussian_splat;
constexpr std::size_t kSplats = 1'500'000;

// x, y, z, nx, ny, nz, f_dc_0..2, f_rest_0..44, opacity, scale_0..2, rot_0..3: 62 floats.
const std::filesystem::path& ply_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "ostrel_splat_bench.ply";
    std::vector<std::string> names{"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"};
    for (int i = 0; i < 45; ++i) names.push_back("f_rest_" + std::to_string(i));
    for (auto n : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"})
      names.push_back(n);
    std::string header =
        "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(kSplats) + "\n";
    for (const auto& n : names) header += "property float " + n + "\n";
    header += "end_header\n";
    std::ofstream out(p, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::mt19937 rng(1);
    std::normal_distribution<float> pos(0.0f, 3.0f), small(-4.0f, 1.0f), unit(0.0f, 1.0f);
    std::vector<float> row(names.size());
    std::vector<float> chunk;
    chunk.reserve(row.size() * 65536);
    for (std::size_t i = 0; i < kSplats; ++i) {
      for (auto& v : row) v = unit(rng);
      row[0] = pos(rng), row[1] = pos(rng), row[2] = pos(rng);
      row[55] = small(rng), row[56] = small(rng), row[57] = small(rng);
      chunk.insert(chunk.end(), row.begin(), row.end());
      if (chunk.size() >= row.size() * 65536 || i + 1 == kSplats) {
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(chunk.size() * 4));
        chunk.clear();
      }
    }
    return p;
  }();
  return path;
}

std::shared_ptr<const gs::SplatScene> scene() {
  static const auto loaded = [] {
    auto s = gs::load_splat_file(ply_file());
    if (!s) std::abort();
    return *s;
  }();
  return loaded;
}

void BM_ReadPlyBytes(benchmark::State& state) {
  const auto& path = ply_file();
  for (auto _ : state) {
    auto bytes = ostrel::platform::read_file(path);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_ReadPlyBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadSplatPly(benchmark::State& state) {
  const auto& path = ply_file();
  for (auto _ : state) {
    auto s = gs::load_splat_file(path);
    if (!s) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}
BENCHMARK(BM_LoadSplatPly)->Unit(benchmark::kMillisecond)->Iterations(5);

const gs::Vec3 kCamera{0.3f, -0.2f, 0.5f};

// The order step after a camera move: 16-bit distance keys, one stable counting pass over
// them and the gather of the instances, split over up to `threads` threads. The working memory
// and the output are kept between runs, as the re-ordering worker keeps them (and first
// touched before the timing, as the worker's are after its first re-order).
class OrderForCamera {
 public:
  explicit OrderForCamera(unsigned threads) { buffers_.threads = threads; }
  void run(std::span<const gs::SplatInstance> in) {
    gs::order_for_camera(in, kCamera, buffers_, out_);
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  gs::SplatOrderBuffers buffers_;
  std::vector<gs::SplatInstance> out_;
};

// The same step with std::stable_sort: the same keys, then the instances in that order into
// memory kept between runs.
class OrderStableSort {
 public:
  explicit OrderStableSort(std::size_t n) : index_(n), out_(n) {}
  void run(std::span<const gs::SplatInstance> in) {
    const auto keys = gs::far_first_distance_keys(in, kCamera);
    for (std::size_t i = 0; i < in.size(); ++i) index_[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(index_.begin(), index_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    for (std::size_t i = 0; i < in.size(); ++i) out_[i] = in[index_[i]];
    benchmark::DoNotOptimize(out_.data());
  }

 private:
  std::vector<std::uint32_t> index_;
  std::vector<gs::SplatInstance> out_;
};

// Arg: the most threads the order step uses (0: the default, `splat_order_threads()`).
void BM_OrderForCamera(benchmark::State& state) {
  const auto s = scene();
  const unsigned threads =
      state.range(0) > 0 ? static_cast<unsigned>(state.range(0)) : gs::splat_order_threads();
  OrderForCamera order(threads);
  order.run(s->instances);
  for (auto _ : state) order.run(s->instances);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_OrderForCamera)->Unit(benchmark::kMillisecond)->Arg(0)->Arg(1)->Arg(2);

void BM_OrderStableSort(benchmark::State& state) {
  const auto s = scene();
  OrderStableSort order(s->instances.size());
  for (auto _ : state) order.run(s->instances);
}
BENCHMARK(BM_OrderStableSort)->Unit(benchmark::kMillisecond);

// The goal's comparison: both steps in turn within each iteration, so that both see the same
// load; the counters are the mean time of each (ms) and their ratio.
void BM_OrderSpeedup(benchmark::State& state) {
  const auto s = scene();
  const unsigned threads = gs::splat_order_threads();
  OrderForCamera order(threads);
  OrderStableSort baseline(s->instances.size());
  order.run(s->instances);
  using Clock = std::chrono::steady_clock;
  Clock::duration order_time{}, baseline_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    order.run(s->instances);
    const auto t1 = Clock::now();
    baseline.run(s->instances);
    const auto t2 = Clock::now();
    order_time += t1 - t0;
    baseline_time += t2 - t1;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["order_ms"] = ms(order_time);
  state.counters["stable_sort_ms"] = ms(baseline_time);
  state.counters["speedup"] = ms(baseline_time) / ms(order_time);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_OrderSpeedup)->Unit(benchmark::kMillisecond)->Iterations(10);

// The upload's exact order from the origin (three 11-bit passes on the distances' bit patterns).
void BM_OrderAtUpload(benchmark::State& state) {
  const auto s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(gs::order_back_to_front(s->instances, {0.0f, 0.0f, 0.0f}));
}
BENCHMARK(BM_OrderAtUpload)->Unit(benchmark::kMillisecond);

// One frame of 1.5 M splats on the three walls of the default room, 1920 x 1080, offscreen.
void BM_RenderSplatFrame(benchmark::State& state) {
  auto created =
      ostrel::renderer::Renderer::create_offscreen(ostrel::wizard::three_wall_room_profile(), 1920, 1080);
  if (!created) {
    state.SkipWithError("no offscreen renderer");
    return;
  }
  auto& r = *created;
  ostrel::renderer::upload_splat_scene(r, scene());
  for (auto _ : state) {
    auto encoder = r.device.create_command_encoder("frame_enc");
    ostrel::renderer::render_gaussian_splats(r, r.offscreen_target_view(), encoder);
    r.queue.submit(std::move(encoder));
    r.queue.wait_idle();
  }
}
BENCHMARK(BM_RenderSplatFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
