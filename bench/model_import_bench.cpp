// Model import against its baselines, side by side:
//  - importing the corpus's two-cylinder engine GLB (import_model_file: the checks, the load, the
//    accessors, the normalisation) against tinygltf's bare LoadBinaryFromFile of the same file;
//  - uploading its mesh through the object pass (vertex interleaving, bounds, two buffers and the
//    material bind groups) against two plain GPU buffers of the same vertex and index bytes, on
//    the offscreen context.
// A generated GLB stands in when the corpus (Debian's assimp-testmodels) is missing. Each pair
// runs in interleaved repetitions; the medians give the ratios printed at the end.
// Both run under the runtime's allocator policy (platform::keep_freed_memory_for_reuse), as the
// runtime's imports do; OSTREL_BENCH_DEFAULT_ALLOCATOR=1 runs them under the C library's default.
//   build/ci/bench/model_import_bench [--benchmark_repetitions=9]
#include <tiny_gltf.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "median_reporter.h"
#include "model_asset/model_import.h"
#include "platform/memory.h"
#include "renderer/passes/objects.h"
#include "renderer/renderer.h"
#include "wizard/wizard.h"

namespace {

namespace fs = std::filesystem;
namespace ma = ostrel::model_asset;
using namespace ostrel;

const fs::path kEngine = "/usr/share/assimp/models/glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb";

void append(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

// A grid of w x h quads as one GLB (positions, normals, 32-bit indices), about the engine's size.
fs::path generated_glb(int w, int h) {
  const fs::path path = fs::temp_directory_path() / "ostrel-model-import-bench.glb";
  std::string pos, nrm, idx;
  for (int y = 0; y <= h; ++y)
    for (int x = 0; x <= w; ++x) {
      const float p[3] = {static_cast<float>(x), static_cast<float>(y),
                          static_cast<float>((x * y) % 7) * 0.1f};
      const float n[3] = {0.0f, 0.0f, 1.0f};
      append(pos, p, 12);
      append(nrm, n, 12);
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t a = static_cast<std::uint32_t>(y * (w + 1) + x), b = a + 1,
                          c = a + static_cast<std::uint32_t>(w + 1), d = c + 1;
      const std::uint32_t q[6] = {a, b, d, a, d, c};
      append(idx, q, 24);
    }
  const std::size_t count = static_cast<std::size_t>((w + 1) * (h + 1));
  const std::string bin = pos + nrm + idx;
  std::string json =
      "{\"asset\":{\"version\":\"2.0\"},\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{\"mesh\":0}],"
      "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1},\"indices\":2}]}],"
      "\"buffers\":[{\"byteLength\":" +
      std::to_string(bin.size()) + "}],\"bufferViews\":[" +
      "{\"buffer\":0,\"byteOffset\":0,\"byteLength\":" + std::to_string(pos.size()) + "}," +
      "{\"buffer\":0,\"byteOffset\":" + std::to_string(pos.size()) +
      ",\"byteLength\":" + std::to_string(nrm.size()) + "}," +
      "{\"buffer\":0,\"byteOffset\":" + std::to_string(pos.size() + nrm.size()) +
      ",\"byteLength\":" + std::to_string(idx.size()) + "}],\"accessors\":[" +
      "{\"bufferView\":0,\"componentType\":5126,\"count\":" + std::to_string(count) +
      ",\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[" + std::to_string(w) + "," + std::to_string(h) +
      ",1]},{\"bufferView\":1,\"componentType\":5126,\"count\":" + std::to_string(count) +
      ",\"type\":\"VEC3\"},{\"bufferView\":2,\"componentType\":5125,\"count\":" +
      std::to_string(idx.size() / 4) + ",\"type\":\"SCALAR\"}]}";
  while (json.size() % 4) json += ' ';
  std::string out = "glTF";
  const std::uint32_t header[2] = {2, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size())};
  append(out, header, 8);
  const std::uint32_t jl = static_cast<std::uint32_t>(json.size()),
                      bl = static_cast<std::uint32_t>(bin.size());
  append(out, &jl, 4);
  out += "JSON" + json;
  append(out, &bl, 4);
  out += std::string("BIN\0", 4) + bin;
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

const fs::path& model_file() {
  static const fs::path path = fs::exists(kEngine) ? kEngine : generated_glb(290, 210);
  return path;
}

void BM_ImportGlb(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ma::import_model_file(model_file(), std::nullopt);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->model.positions.data());
  }
}

void BM_TinygltfLoadBinaryFromFile(benchmark::State& state) {
  for (auto _ : state) {
    tinygltf::TinyGLTF loader;
    tinygltf::Model model;
    std::string err, warn;
    if (!loader.LoadBinaryFromFile(&model, &err, &warn, model_file().string())) {
      state.SkipWithError(err.c_str());
      return;
    }
    benchmark::DoNotOptimize(model.buffers.data());
  }
}

// A reference for the import: the engine's record (its five lists) copied into new lists each
// round, with no file, no parse and no arithmetic: what holding the import's output alone costs
// here, fresh memory included. The load plus this copy is the least an import can take.
struct ImportedOnce {
  ma::ImportedModel model;
  std::string error;  // why the model did not import, if it did not
};

// The engine imported once, for the benchmarks that start from its record.
const ImportedOnce& imported_once() {
  static const ImportedOnce once = [] {
    ImportedOnce out;
    if (auto r = ma::import_model_file(model_file(), std::nullopt))
      out.model = std::move(r->model);
    else
      out.error = r.error().text();
    return out;
  }();
  return once;
}

void BM_ReferenceRecordListsCopied(benchmark::State& state) {
  const auto& once = imported_once();
  if (!once.error.empty()) {
    state.SkipWithError(once.error.c_str());
    return;
  }
  const ma::ImportedModel& m = once.model;
  for (auto _ : state) {
    const std::vector<ma::Vec3> positions = m.positions, normals = m.normals;
    const std::vector<std::array<float, 2>> uvs = m.uvs;
    const std::vector<std::array<float, 4>> tangents = m.tangents;
    const std::vector<std::uint32_t> indices = m.indices;
    benchmark::DoNotOptimize(positions.data());
    benchmark::DoNotOptimize(normals.data());
    benchmark::DoNotOptimize(uvs.data());
    benchmark::DoNotOptimize(tangents.data());
    benchmark::DoNotOptimize(indices.data());
  }
}

struct Gpu {
  std::optional<renderer::Renderer> renderer;
  const ma::ImportedModel* model = nullptr;  // the engine, imported once
  std::string error;
};

Gpu& gpu_setup() {
  static Gpu g = [] {
    Gpu out;
    auto created = renderer::Renderer::create_offscreen(wizard::three_wall_room_profile(640, 360), 640, 360);
    if (!created) {
      out.error = created.error();
      return out;
    }
    out.renderer.emplace(std::move(*created));
    out.error = imported_once().error;
    out.model = &imported_once().model;
    return out;
  }();
  return g;
}

void BM_ObjectPassUploadMesh(benchmark::State& state) {
  auto& g = gpu_setup();
  if (!g.error.empty()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  auto& r = *g.renderer;
  for (auto _ : state) {
    r.objects.upload_mesh(r.device, r.queue, *g.model);
    // Dropping the cached mesh makes the next round upload it again.
    r.objects.sync(r.device, r.queue, {}, nullptr);
  }
}

void BM_TwoPlainBuffers(benchmark::State& state) {
  auto& g = gpu_setup();
  if (!g.error.empty()) {
    state.SkipWithError(g.error.c_str());
    return;
  }
  auto& r = *g.renderer;
  const std::vector<std::byte> vertices(g.model->positions.size() * sizeof(renderer::ObjectVertex));
  for (auto _ : state) {
    auto vb = r.device.create_buffer_init({"bench_vb", vertices.size(), gpu::BufferUsage::kVertex}, vertices);
    auto ib = r.device.create_buffer_init({"bench_ib", g.model->indices.size() * 4, gpu::BufferUsage::kIndex},
                                          std::as_bytes(std::span(g.model->indices)));
    benchmark::DoNotOptimize(vb);
    benchmark::DoNotOptimize(ib);
  }
}

BENCHMARK(BM_ImportGlb)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TinygltfLoadBinaryFromFile)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ReferenceRecordListsCopied)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_ObjectPassUploadMesh)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_TwoPlainBuffers)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

using bench::MedianReporter;
using bench::print_ratio;

}  // namespace

int main(int argc, char** argv) {
  // The runtime's own allocator policy, which its imports run under; the C library's default
  // with OSTREL_BENCH_DEFAULT_ALLOCATOR set, to show what the policy saves.
  const bool default_allocator = std::getenv("OSTREL_BENCH_DEFAULT_ALLOCATOR") != nullptr;
  if (!default_allocator) platform::keep_freed_memory_for_reuse();
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps.data(), interleave.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  std::printf("model: %s\nallocator: %s\n", model_file().c_str(),
              default_allocator ? "the C library's default" : "the runtime's (freed memory kept for reuse)");
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "gltf import", "BM_ImportGlb", "BM_TinygltfLoadBinaryFromFile", 1.50);
  const auto load = reporter.median("BM_TinygltfLoadBinaryFromFile"),
             lists = reporter.median("BM_ReferenceRecordListsCopied");
  if (load && lists && *load > 0.0)
    std::printf("reference, the record's lists copied: %.3f ms; (load + copy) / load %.2f\n", *lists,
                (*load + *lists) / *load);
  print_ratio(reporter, "mesh upload", "BM_ObjectPassUploadMesh", "BM_TwoPlainBuffers", 2.00);
  benchmark::Shutdown();
  return 0;
}
