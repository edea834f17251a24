// Splat scenes at the 1.5 M limit: loading a binary PLY of the usual 62 float properties against
// reading the same file's bytes (the floor); reading an SPZ version 4 file of the same splats
// against only reading and zstd-decompressing its streams (the floor), and loading them as an
// SSPROJ project and as a GLB against the PLY load; the back-to-front order step for a moved camera
// against std::stable_sort of the same keys (apart and in turns within one benchmark), the upload's exact
// order, and one software-rendered frame on three walls. Goals: load <= 3x the read; order step >= 6x faster
// than std::stable_sort; SPZ read <= 1.5x its floor, printed as "read_spz ...: ... ratio R (goal <= 1.5)".
// Everything runs under the runtime's allocator policy (platform::keep_freed_memory_for_reuse).
#include <benchmark/benchmark.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/readers.h"
#include "gaussian_splat/splat_order.h"
#include "platform/fs.h"
#include "platform/memory.h"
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
    ostrel::renderer::render_gaussian_splats(r, {}, r.offscreen_target_view(), encoder);
    r.queue.submit(std::move(encoder));
    r.queue.wait_idle();
  }
}
BENCHMARK(BM_RenderSplatFrame)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- The same splats as SPZ, SSPROJ and GLB ------------------------------------------------------

// The PLY file's splats, decoded once.
const gs::SplatList& ply_splats() {
  static const gs::SplatList splats = [] {
    auto s = gs::parse_splat_ply(ply_file());
    if (!s) std::abort();
    return std::move(*s);
  }();
  return splats;
}

template <class T>
void append_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

std::filesystem::path bench_path(const char* name) { return std::filesystem::temp_directory_path() / name; }

void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint8_t byte_of(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

// The PLY's splats as SPZ version 4: 12 fractional bits, log scales in 1/16 steps, the first
// band as bytes, smallest-three rotations; one zstd frame per stream.
const std::filesystem::path& spz_file() {
  static const std::filesystem::path path = [] {
    const auto& splats = ply_splats();
    std::string streams[5];
    for (const auto& s : splats) {
      for (float p : s.position) {
        const auto q = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(p * 4096.0f)));
        streams[0] += {static_cast<char>(q), static_cast<char>(q >> 8), static_cast<char>(q >> 16)};
      }
      streams[1] += static_cast<char>(byte_of(s.color[3] * 255.0f));
      for (int k = 0; k < 3; ++k) {
        streams[2] += static_cast<char>(byte_of(((s.color[k] - 0.5f) / 0.2820948f * 0.15f + 0.5f) * 255.0f));
        streams[3] += static_cast<char>(byte_of((std::log(s.scale[k]) + 10.0f) * 16.0f));
      }
      std::uint32_t largest = 0;
      for (std::uint32_t k = 1; k < 4; ++k)
        if (std::fabs(s.rotation[k]) > std::fabs(s.rotation[largest])) largest = k;
      const float sign = s.rotation[largest] < 0 ? -1.0f : 1.0f;
      std::uint32_t word = largest << 30;
      for (int k = 3, shift = 0; k >= 0; --k) {
        if (static_cast<std::uint32_t>(k) == largest) continue;
        const float c = s.rotation[k] * sign;
        const auto m =
            static_cast<std::uint32_t>(std::min(511l, std::lround(std::fabs(c) / 0.70710677f * 511.0f)));
        word |= (m | (c < 0 ? 0x200u : 0u)) << shift;
        shift += 10;
      }
      append_le(streams[4], word);
    }
    std::string header, toc, payload;
    append_le<std::uint32_t>(header, 0x5053474E);
    append_le<std::uint32_t>(header, 4);
    append_le<std::uint32_t>(header, static_cast<std::uint32_t>(splats.size()));
    header += {'\0', '\x0c', '\0', '\x05'};
    append_le<std::uint32_t>(header, 32);
    header.append(12, '\0');
    for (const auto& raw : streams) {
      std::string packed(ZSTD_compressBound(raw.size()), '\0');
      packed.resize(ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 3));
      append_le<std::uint64_t>(toc, packed.size());
      append_le<std::uint64_t>(toc, raw.size());
      payload += packed;
    }
    const auto p = bench_path("ostrel_splat_bench.spz");
    write_whole(p, header + toc + payload);
    return p;
  }();
  return path;
}

// The PLY file as the one layer of an SSPROJ project (deflated, as projects are saved).
const std::filesystem::path& ssproj_file() {
  static const std::filesystem::path path = [] {
    const auto p = bench_path("ostrel_splat_bench.ssproj");
    static const std::string document = R"({"splats": [{}]})";
    static const auto ply = ostrel::platform::read_file(ply_file());
    int code = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!z || !ply) std::abort();
    zip_file_add(z, "document.json", zip_source_buffer(z, document.data(), document.size(), 0), 0);
    const auto index = zip_file_add(z, "splat_0.ply", zip_source_buffer(z, ply->data(), ply->size(), 0), 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    if (zip_close(z) != 0) std::abort();
    return p;
  }();
  return path;
}

// The PLY's splats as a GLB: one point primitive with float POSITION, SCALE, ROTATION, OPACITY
// and COLOR_0 accessors in the BIN chunk.
const std::filesystem::path& glb_file() {
  static const std::filesystem::path path = [] {
    const auto& splats = ply_splats();
    const std::size_t n = splats.size();
    std::string bin;
    nlohmann::json views = nlohmann::json::array(), accessors = nlohmann::json::array();
    const auto add = [&](int components, const char* type, auto value_of) {
      views.push_back({{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", n * components * 4}});
      for (const auto& s : splats)
        for (int c = 0; c < components; ++c) append_le(bin, value_of(s, c));
      accessors.push_back(
          {{"bufferView", views.size() - 1}, {"componentType", 5126}, {"count", n}, {"type", type}});
      return accessors.size() - 1;
    };
    nlohmann::json attributes;
    attributes["POSITION"] = add(3, "VEC3", [](const gs::GaussianSplat& s, int c) { return s.position[c]; });
    attributes["KHR_gaussian_splatting:SCALE"] =
        add(3, "VEC3", [](const gs::GaussianSplat& s, int c) { return s.scale[c]; });
    attributes["KHR_gaussian_splatting:ROTATION"] =
        add(4, "VEC4", [](const gs::GaussianSplat& s, int c) { return s.rotation[c]; });
    attributes["KHR_gaussian_splatting:OPACITY"] =
        add(1, "SCALAR", [](const gs::GaussianSplat& s, int) { return s.color[3]; });
    attributes["COLOR_0"] = add(4, "VEC4", [](const gs::GaussianSplat& s, int c) { return s.color[c]; });
    nlohmann::json doc = {{"asset", {{"version", "2.0"}}},
                          {"buffers", {{{"byteLength", bin.size()}}}},
                          {"bufferViews", views},
                          {"accessors", accessors},
                          {"meshes", {{{"primitives", {{{"mode", 0}, {"attributes", attributes}}}}}}},
                          {"nodes", {{{"mesh", 0}}}}};
    std::string json = doc.dump();
    while (json.size() % 4) json += ' ';
    std::string out = "glTF";
    append_le<std::uint32_t>(out, 2);
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(12 + 16 + json.size() + bin.size()));
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(json.size()));
    out += "JSON" + json;
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(bin.size()));
    out += std::string("BIN\0", 4) + bin;
    const auto p = bench_path("ostrel_splat_bench.glb");
    write_whole(p, out);
    return p;
  }();
  return path;
}

// The floor of an SPZ read: the file's bytes, read as the reader reads them, then each stream
// zstd-decompressed in one call into a fresh buffer of its declared size (not zeroed first, so
// that its pages are faulted in by the decompressor, as the reader's stream buffers are).
void read_spz_streams(const std::filesystem::path& path) {
  auto bytes = ostrel::platform::read_file(path);
  if (!bytes) std::abort();
  const char* f = bytes->data();
  std::uint64_t at = 32 + 5 * 16;
  for (int k = 0; k < 5; ++k) {
    std::uint64_t packed = 0, raw = 0;
    std::memcpy(&packed, f + 32 + 16 * k, 8);
    std::memcpy(&raw, f + 32 + 16 * k + 8, 8);
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[raw]);
    if (ZSTD_decompress(out.get(), raw, f + at, packed) != raw) std::abort();
    benchmark::DoNotOptimize(out.get());
    at += packed;
  }
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The goal's comparison: the SPZ read (its list freed within the time, as the floor frees its
// buffers) and its floor in turn within each iteration, so that both see the same load; the
// goal line compares their medians. A third reference shows what only filling a fresh list of
// 1.5 M splats (84 MB, the output every reader writes) costs.
void BM_ReadSpzAgainstStreams(benchmark::State& state) {
  const auto& path = spz_file();
  using Clock = std::chrono::steady_clock;
  Clock::duration read_time{}, floor_time{}, output_time{};
  std::vector<double> reads, floors;
  const auto ms_of = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto splats = gs::read_spz(path);
    if (!splats || splats->size() != kSplats) state.SkipWithError("SPZ read failed");
    benchmark::DoNotOptimize(splats);
    splats = {};
    const auto t1 = Clock::now();
    read_spz_streams(path);
    const auto t2 = Clock::now();
    {
      gs::SplatList list;
      list.reserve(kSplats);
      for (std::size_t i = 0; i < kSplats; ++i) list.emplace_back().position[0] = static_cast<float>(i);
      benchmark::DoNotOptimize(list.data());
    }
    const auto t3 = Clock::now();
    read_time += t1 - t0;
    floor_time += t2 - t1;
    output_time += t3 - t2;
    reads.push_back(ms_of(t1 - t0));
    floors.push_back(ms_of(t2 - t1));
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["read_spz_ms"] = ms(read_time);
  state.counters["zstd_floor_ms"] = ms(floor_time);
  state.counters["ratio"] = ms(read_time) / ms(floor_time);
  state.counters["output_list_ms"] = ms(output_time);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  const double read = median_ms(reads), floor = median_ms(floors);
  std::printf(
      "read_spz 1.5 M splats: %.1f ms against the zstd stream floor %.1f ms ratio %.2f (goal <= 1.5)\n", read,
      floor, floor > 0.0 ? read / floor : 0.0);
}
BENCHMARK(BM_ReadSpzAgainstStreams)->Unit(benchmark::kMillisecond)->Iterations(9);

// Whole loads (reader and scene build) of the same splats in each container, beside the PLY load.
void BM_LoadSameSplats(benchmark::State& state) {
  const std::filesystem::path* paths[] = {&ply_file(), &spz_file(), &ssproj_file(), &glb_file()};
  const auto& path = *paths[state.range(0)];
  for (auto _ : state) {
    auto s = gs::load_splat_file(path);
    if (!s || (*s)->splat_count != kSplats) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(s);
  }
  static const char* names[] = {"ply", "spz", "ssproj", "glb"};
  state.SetLabel(names[state.range(0)]);
  state.counters["file_mb"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
}
BENCHMARK(BM_LoadSameSplats)->Unit(benchmark::kMillisecond)->Iterations(3)->DenseRange(0, 3);

// The runtime's own allocator policy, which its splat loads run under: freed buffers below
// 32 MiB are kept for reuse, by the readers and by the floors alike. Set before main, so before
// any thread starts.
const bool kRuntimeAllocatorPolicy = [] {
  ostrel::platform::keep_freed_memory_for_reuse();
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
