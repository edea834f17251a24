// One walking step in a large environment against one pass over its mesh: a generated terrain of
// 1,000,000 vertices and 1,000,000 triangles (999,000 of gently rolling ground, 1,000 of upright
// fins), scale 1. The step is the loop's (the kept room-space triangles, the box margin, two floor
// queries and one wall query); the baseline transforms every vertex to room space once. The first
// step of an environment, which makes the kept triangles, is shown beside them.
//   build/ci/bench/walk_bench [--benchmark_repetitions=9]
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/environment_walk.h"
#include "median_reporter.h"
#include "renderer/passes/environment.h"

namespace {

using namespace ostrel;
namespace ma = model_asset;
using renderer::Vec3;

constexpr int kGrid = 1000;  // vertices per side: 1,000,000
constexpr std::size_t kTriangles = 1'000'000;
constexpr std::size_t kFinTriangles = 1'000;

const ma::WalkableEnvironment& environment() {
  static const ma::WalkableEnvironment env = [] {
    auto model = std::make_shared<ma::ImportedModel>();
    model->positions.reserve(static_cast<std::size_t>(kGrid) * kGrid);
    for (int j = 0; j < kGrid; ++j)
      for (int i = 0; i < kGrid; ++i) {
        const float x = (i - kGrid / 2) * 0.1f, z = (j - kGrid / 2) * 0.1f;
        model->positions.push_back({x, 0.15f * std::sin(x * 0.3f) * std::cos(z * 0.2f), z});
      }
    const auto at = [](int i, int j) { return static_cast<std::uint32_t>(j * kGrid + i); };
    // Ground: two triangles per grid quad, row by row.
    for (int j = 0; j + 1 < kGrid && model->indices.size() / 3 < kTriangles - kFinTriangles; ++j)
      for (int i = 0; i + 1 < kGrid && model->indices.size() / 3 < kTriangles - kFinTriangles; i += 1) {
        model->indices.insert(model->indices.end(), {at(i, j), at(i + 1, j), at(i + 1, j + 1)});
        if (model->indices.size() / 3 < kTriangles - kFinTriangles)
          model->indices.insert(model->indices.end(), {at(i, j), at(i + 1, j + 1), at(i, j + 1)});
      }
    // Fins: upright triangles between grid points of one row and the row far above it, spread
    // over the terrain away from the walk.
    for (std::size_t f = 0; f < kFinTriangles; ++f) {
      const int i = static_cast<int>(f % 400) * 2 + 50, j = static_cast<int>(f / 400) * 300 + 20;
      model->indices.insert(model->indices.end(), {at(i, j), at(i + 1, j), at(i, j + 1)});
      // Lift the third corner of every fin straight up: an upright face.
      model->positions[at(i, j + 1)] = {model->positions[at(i, j)][0], 2.0f, model->positions[at(i, j)][2]};
    }
    ma::WalkableEnvironment e;
    e.id = Uuid::new_v4();
    e.transform = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 1.0f};
    e.model = model;
    std::printf("environment: %zu vertices, %zu triangles\n", model->positions.size(),
                model->indices.size() / 3);
    return e;
  }();
  return env;
}

// Where the walk starts: on the ground, 10 m in from its edge.
constexpr Vec3 kStart{0.0f, 1.6f, -10.0f};

// One step forward and one back per two iterations, so that the viewer stays where it started.
void BM_WalkStep(benchmark::State& state) {
  renderer::EnvironmentPass pass;
  const auto& env = environment();
  (void)pass.geometry_for(env);
  Vec3 position = kStart;
  float forward = 0.5f;
  std::size_t refused = 0;
  for (auto _ : state) {
    const auto moved = app::walk_environment_step(pass.geometry_for(env), position, 0.0f, forward, 0.0f);
    if (moved)
      position = *moved;
    else
      ++refused;
    forward = -forward;
    benchmark::DoNotOptimize(position);
  }
  // Every step must be a whole one: a refused step may end before the queries.
  if (refused > 0 || std::abs(position[2] - kStart[2]) > 1.0f) state.SkipWithError("the walk went astray");
}

void BM_TransformEveryVertexOnce(benchmark::State& state) {
  const auto& env = environment();
  const renderer::Mat4 m = renderer::object_model_matrix(env.transform);
  std::vector<Vec3> out(env.model->positions.size());
  for (auto _ : state) {
    const auto& in = env.model->positions;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const Vec3& p = in[i];
      out[i] = {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12],
                m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
                m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

void BM_FirstStepOfAnEnvironment(benchmark::State& state) {
  const auto& env = environment();
  for (auto _ : state) {
    renderer::EnvironmentPass pass;
    benchmark::DoNotOptimize(app::walk_environment_step(pass.geometry_for(env), kStart, 0.0f, 0.5f, 0.0f));
  }
}

BENCHMARK(BM_WalkStep)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_TransformEveryVertexOnce)->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_FirstStepOfAnEnvironment)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps.data(), interleave.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  (void)environment();
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::print_ratio(reporter, "walk step", "BM_WalkStep", "BM_TransformEveryVertexOnce", 4.00);
  benchmark::Shutdown();
  return 0;
}
