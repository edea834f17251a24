// The walking queries on an environment's triangles in room space: the floor under a point and a
// wall across a step, as tables of small meshes, and the kept room-space triangles answering
// exactly as the triangles transformed afresh.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "renderer/passes/environment.h"

namespace ostrel::renderer {
namespace {

namespace ma = model_asset;

// An environment of the given triangles (three positions each) at the identity transform.
ma::WalkableEnvironment environment_of(const std::vector<std::array<Vec3, 3>>& triangles) {
  auto model = std::make_shared<ma::ImportedModel>();
  for (const auto& t : triangles)
    for (const Vec3& p : t) {
      model->indices.push_back(static_cast<std::uint32_t>(model->positions.size()));
      model->positions.push_back(p);
    }
  ma::WalkableEnvironment e;
  e.transform = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 1.0f};
  e.model = model;
  return e;
}

// A square [x0, x0 + side] x [z0, z0 + side] at height y, as two triangles.
std::vector<std::array<Vec3, 3>> square(float x0, float z0, float side, float y) {
  return {{Vec3{x0, y, z0}, Vec3{x0 + side, y, z0}, Vec3{x0 + side, y, z0 + side}},
          {Vec3{x0, y, z0}, Vec3{x0 + side, y, z0 + side}, Vec3{x0, y, z0 + side}}};
}

// A quad across the x axis at x = at (the plane x = at), from z -1 to 1 and y from y0 to y1,
// leaning `lean_deg` from the vertical.
std::vector<std::array<Vec3, 3>> slab(float at, float y0, float y1, float lean_deg = 0.0f) {
  const float dx = (y1 - y0) * std::tan(lean_deg * 0.017453292f);
  return {{Vec3{at, y0, -1.0f}, Vec3{at, y0, 1.0f}, Vec3{at + dx, y1, 1.0f}},
          {Vec3{at, y0, -1.0f}, Vec3{at + dx, y1, 1.0f}, Vec3{at + dx, y1, -1.0f}}};
}

template <class... Parts>
std::vector<std::array<Vec3, 3>> joined(Parts... parts) {
  std::vector<std::array<Vec3, 3>> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(EnvironmentFloor, HeightsOfTheHighestFloorUnderThePoint) {
  struct Case {
    const char* what;
    std::vector<std::array<Vec3, 3>> triangles;
    float x, z;
    std::optional<float> floor;
  };
  const std::vector<Case> cases{
      {"on the square", square(0, 0, 1, 0), 0.5f, 0.5f, 0.0f},
      {"0.5 mm past an edge", square(0, 0, 1, 0), 1.0005f, 0.5f, 0.0f},
      {"1 m past an edge", square(0, 0, 1, 0), 2.0f, 0.5f, std::nullopt},
      {"floor and table top", joined(square(0, 0, 1, 0), square(0.25f, 0.25f, 0.5f, 0.8f)), 0.5f, 0.5f, 0.8f},
      {"raised square", square(-1, -1, 2, 1.25f), 0.0f, 0.0f, 1.25f},
      {"30 degree slope is floor", slab(0.0f, 0.0f, 1.0f, 60.0f), 0.5f, 0.0f,
       std::tan(30.0f * 0.017453292f) * 0.5f},
      {"80 degree slope is no floor", slab(0.0f, 0.0f, 1.0f, 10.0f), 0.05f, 0.0f, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = sample_environment_floor(environment_of(c.triangles), c.x, c.z);
    ASSERT_EQ(got.has_value(), c.floor.has_value()) << c.what;
    if (got) {
      EXPECT_NEAR(*got, *c.floor, 1e-4f) << c.what;
    }
  }
}

TEST(EnvironmentFloor, AnIndexOutsideTheVerticesMeansNoFloorAnywhere) {
  auto e = environment_of(square(0, 0, 1, 0));
  auto model = std::make_shared<ma::ImportedModel>(*e.model);
  model->indices.insert(model->indices.end(), {0, 1, 99});
  e.model = model;
  EXPECT_FALSE(sample_environment_floor(e, 0.5f, 0.5f));
  // The wall query merely skips such a triangle.
  EXPECT_FALSE(environment_path_blocked(e, 0.2f, 0.5f, 0.8f, 0.5f, 0.0f));
  ma::WalkableEnvironment none;
  EXPECT_FALSE(sample_environment_floor(none, 0.0f, 0.0f));
  EXPECT_FALSE(environment_path_blocked(none, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f));
}

TEST(EnvironmentWalls, StepsAcrossWallLikeTriangles) {
  struct Case {
    const char* what;
    std::vector<std::array<Vec3, 3>> triangles;
    float from_x, to_x;
    bool blocked;
  };
  const std::vector<Case> cases{
      {"a 2 m wall across the step", slab(0.5f, 0.0f, 2.0f), 0.0f, 1.0f, true},
      {"a low wall below the test height", slab(0.5f, 0.0f, 0.5f), 0.0f, 1.0f, false},
      {"a wall beyond the step", slab(1.5f, 0.0f, 2.0f), 0.0f, 1.0f, false},
      {"a wall at the step's end", slab(1.0f, 0.0f, 2.0f), 0.0f, 1.0f, true},
      {"a 1 mm step", slab(0.0005f, 0.0f, 2.0f), 0.0f, 0.001f, false},
      {"a 60 degree slope is a wall", slab(0.5f, 0.0f, 2.0f, 30.0f), 0.0f, 1.5f, true},
      {"a 30 degree slope is no wall", slab(0.5f, 0.0f, 2.0f, 60.0f), 0.0f, 5.0f, false},
      {"a floor is no wall", square(-1, -1, 3, 0.9f), 0.0f, 1.0f, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(environment_path_blocked(environment_of(c.triangles), c.from_x, 0.0f, c.to_x, 0.0f, 0.0f),
              c.blocked)
        << c.what;
  // The 60 degree slope is floor too.
  EXPECT_TRUE(sample_environment_floor(environment_of(slab(0.5f, 0.0f, 2.0f, 30.0f)), 1.0f, 0.0f));
}

TEST(EnvironmentGeometryCache, AnswersEquallyForRandomMeshesUnderATransform) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(-3.0f, 3.0f);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::array<Vec3, 3>> triangles;
    for (int i = 0; i < 300; ++i) {
      const Vec3 c{coord(rng), coord(rng) * 0.3f, coord(rng)};
      std::array<Vec3, 3> t;
      for (auto& p : t) p = {c[0] + coord(rng) * 0.3f, c[1] + coord(rng) * 0.3f, c[2] + coord(rng) * 0.3f};
      triangles.push_back(t);
    }
    auto e = environment_of(triangles);
    e.transform = {{0.5f, -0.25f, 1.0f}, {30.0f * round, 5.0f, 0.0f}, 1.5f};
    // The definition: every triangle transformed on its own, tested without any box.
    const Mat4 m = object_model_matrix(e.transform);
    const EnvironmentGeometry kept = build_environment_geometry(e);
    for (int q = 0; q < 200; ++q) {
      const float x = coord(rng) * 1.5f, z = coord(rng) * 1.5f;
      float best = -INFINITY;
      for (std::size_t t = 0; t < e.model->indices.size(); t += 3) {
        Vec3 p[3];
        for (int k = 0; k < 3; ++k) {
          const Vec3& v = e.model->positions[e.model->indices[t + k]];
          const auto r = mat4_transform(m, {v[0], v[1], v[2], 1.0f});
          p[k] = {r[0], r[1], r[2]};
        }
        const Vec3 e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const Vec3 e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                     e1[0] * e2[1] - e1[1] * e2[0]};
        const float s = 1.0f / std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (!(std::isfinite(s) && s > 0 && std::isnormal(s)) || std::abs(n[1] * s) < 0.25f) continue;
        const float h = p[0][1] - ((n[2] * s) * (z - p[0][2]) + (n[0] * s) * (x - p[0][0])) / (n[1] * s);
        const float ax = e1[0], az = e1[2], bx = e2[0], bz = e2[2], dx = x - p[0][0], dz = z - p[0][2];
        const float d11 = ax * ax + az * az, d22 = bx * bx + bz * bz, d12 = ax * bx + az * bz;
        const float det = d11 * d22 - d12 * d12;
        if (std::abs(det) < 1e-6f) continue;
        const float da = dx * ax + dz * az, db = dx * bx + dz * bz;
        const float u = (d22 * da - d12 * db) / det, v = (d11 * db - d12 * da) / det;
        if (u >= -0.001f && v >= -0.001f && u + v <= 1.001f) best = std::max(best, h);
      }
      const auto got = sample_environment_floor(kept, x, z);
      ASSERT_EQ(got.has_value(), std::isfinite(best)) << round << " " << x << " " << z;
      if (got) {
        EXPECT_NEAR(*got, best, std::abs(best) * 1e-6f + 1e-6f);
      }
      // The fresh form of the same question.
      EXPECT_EQ(sample_environment_floor(e, x, z), got);
      const float tx = x + coord(rng) * 0.5f, tz = z + coord(rng) * 0.5f;
      EXPECT_EQ(environment_path_blocked(kept, x, z, tx, tz, 0.0f),
                environment_path_blocked(e, x, z, tx, tz, 0.0f));
    }
  }
}

}  // namespace
}  // namespace ostrel::renderer
