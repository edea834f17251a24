// The loader: reader choice by extension, the scene build's bounds, recentring and radii, and
// the typed-path test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/readers.h"
#include "splat_files.h"
#include "support/temp_dir.h"

namespace gs = ostrel::gaussian_splat;
using ostrel::test::TempDir;
using ostrel::test::write_bytes;

namespace {

const std::string kOneWhiteVertexPly =
    "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nend_header\n1.5\n";

std::string two_splats() {
  return ostrel::test::splat_record({0, 0, 0}, {0.1f, 0.1f, 0.1f}, {255, 0, 0, 255}, {255, 128, 128, 128}) +
         ostrel::test::splat_record({1, 1, 1}, {0.1f, 0.1f, 0.1f}, {0, 255, 0, 255}, {255, 128, 128, 128});
}

}  // namespace

TEST(SplatLoader, ChoosesTheReaderByTheLastExtensionInAnyCase) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string format;  // empty: the load fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"scene.PLY", kOneWhiteVertexPly, "ply", ""},
      {"scene.ply", kOneWhiteVertexPly, "ply", ""},
      {"scene.compressed.ply", kOneWhiteVertexPly, "ply", ""},
      {"two.splat", two_splats(), "splat", ""},
      {"scene", kOneWhiteVertexPly, "", "Unsupported Gaussian splat format: ."},
      {".ply", kOneWhiteVertexPly, "", "Unsupported Gaussian splat format: ."},
      {"scene.", kOneWhiteVertexPly, "", "Unsupported Gaussian splat format: ."},
      {"scene.jpeg", kOneWhiteVertexPly, "", "Unsupported Gaussian splat format: .jpeg"},
      {"empty.splat", "", "", "Gaussian splat file contains no splats"},
      {"none.ply", "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n", "",
       "Gaussian splat file contains no splats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / c.name, c.bytes);
    auto scene = gs::load_splat_file(dir / c.name);
    if (c.format.empty()) {
      ASSERT_FALSE(scene);
      EXPECT_EQ(scene.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(scene) << scene.error().text();
    EXPECT_EQ((*scene)->format, c.format);
    EXPECT_EQ((*scene)->label, (dir / c.name).string());
  }
}

TEST(SplatLoader, SixtyFourByteSplatFileGivesTwoSplats) {
  TempDir dir;
  write_bytes(dir / "two.splat", two_splats());
  auto scene = gs::load_splat_file(dir / "two.splat");
  ASSERT_TRUE(scene) << scene.error().text();
  EXPECT_EQ((*scene)->format, "splat");
  EXPECT_EQ((*scene)->splat_count, 2u);
  EXPECT_EQ((*scene)->instances.size(), 2u);
}

TEST(SplatLoader, PositionsSpanningTenByTwoByOneAreScaledToFourUnitsAroundTheOrigin) {
  TempDir dir;
  write_bytes(
      dir / "box.ply",
      "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
      "end_header\n-5 0 0\n5 2 1\n0 1 0.5\n");
  auto scene = gs::load_splat_file(dir / "box.ply");
  ASSERT_TRUE(scene) << scene.error().text();
  const auto& s = **scene;
  EXPECT_EQ(s.bounds_min, (gs::Vec3{-5, 0, 0}));
  EXPECT_EQ(s.bounds_max, (gs::Vec3{5, 2, 1}));
  gs::Vec3 lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
  for (const auto& i : s.instances)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], i.center[a]);
      hi[a] = std::max(hi[a], i.center[a]);
    }
  const gs::Vec3 span{4.0f, 0.8f, 0.4f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_FLOAT_EQ(hi[a] - lo[a], span[a]);
    EXPECT_FLOAT_EQ(lo[a], -span[a] / 2);
  }
}

TEST(SplatLoader, OneSplatSceneHasEqualBoundsAndTheLargestRadiusAtTheOrigin) {
  const gs::GaussianSplat one{{0, 0, 0, 1}, {1, 0, 0, 1}, {3, -2, 7}, {0.0001f, 0.0001f, 0.0001f}};
  const auto scene = gs::build_splat_scene("one", "ply", std::span(&one, 1));
  EXPECT_EQ(scene.bounds_min, scene.bounds_max);
  EXPECT_EQ(scene.bounds_min, (gs::Vec3{3, -2, 7}));
  EXPECT_EQ(scene.instances[0].center, (gs::Vec3{0, 0, 0}));
  EXPECT_FLOAT_EQ(scene.instances[0].radius, 0.18f);
  EXPECT_EQ(scene.instances[0].color, one.color);
}

// s = 0.4 (extent 10), centre at the origin, the splat under test at (1, 2, 3).
TEST(SplatLoader, WorkedRadiiHoldInSinglePrecision) {
  struct Case {
    std::array<float, 4> rotation;
    gs::Vec3 scale;
    float radius;
  };
  const std::array<float, 4> identity{0, 0, 0, 1};
  const Case cases[] = {
      {identity, {0.01f, 0.01f, 0.01f}, 0.008f},
      {identity, {0.001f, 0.001f, 0.001f}, 0.005f},
      {identity, {0.1f, 0.0001f, 0.0001f}, 0.04004f},
      {identity, {5, 5, 5}, 0.18f},
      {{0.7071068f, 0, 0, 0.7071068f}, {0.01f, 0.02f, 0.03f}, 0.016f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.radius);
    const gs::GaussianSplat splats[] = {
        {identity, {1, 1, 1, 1}, {-5, -5, -5}, {0.0001f, 0.0001f, 0.0001f}},
        {identity, {1, 1, 1, 1}, {5, 5, 5}, {0.0001f, 0.0001f, 0.0001f}},
        {c.rotation, {1, 1, 1, 1}, {1, 2, 3}, c.scale},
    };
    const auto scene = gs::build_splat_scene("worked", "ply", splats);
    EXPECT_FLOAT_EQ(scene.instances[2].radius, c.radius);
    EXPECT_FLOAT_EQ(scene.instances[2].center[0], 0.4f);
    EXPECT_FLOAT_EQ(scene.instances[2].center[1], 0.8f);
    EXPECT_FLOAT_EQ(scene.instances[2].center[2], 1.2f);
  }
}

TEST(SplatLoader, NanCoordinateLeavesTheBoundsAndStaysInItsOwnCentre) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const gs::GaussianSplat splats[] = {
      {{0, 0, 0, 1}, {1, 1, 1, 1}, {0, 0, 0}, {0.01f, 0.01f, 0.01f}},
      {{0, 0, 0, 1}, {1, 1, 1, 1}, {nan, 1, 1}, {0.01f, 0.01f, 0.01f}},
      {{0, 0, 0, 1}, {1, 1, 1, 1}, {2, 2, 2}, {0.01f, 0.01f, 0.01f}},
  };
  const auto scene = gs::build_splat_scene("nan", "ply", splats);
  EXPECT_EQ(scene.bounds_min, (gs::Vec3{0, 0, 0}));
  EXPECT_EQ(scene.bounds_max, (gs::Vec3{2, 2, 2}));
  EXPECT_TRUE(std::isnan(scene.instances[1].center[0]));
  EXPECT_FLOAT_EQ(scene.instances[1].center[1], 0.0f);
  EXPECT_FLOAT_EQ(scene.instances[2].center[0], 2.0f);
}

TEST(SplatLoader, TypedPathIsRecognisedOnlyForExistingSplatFiles) {
  TempDir dir;
  write_bytes(dir / "room.SPZ", "x");
  write_bytes(dir / "photo.jpeg", "x");
  write_bytes(dir / "plain", "x");
  const auto found = gs::splat_extension("  " + (dir / "room.SPZ").string() + " \t");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "room.SPZ");
  EXPECT_FALSE(gs::splat_extension((dir / "missing.ply").string()));
  EXPECT_FALSE(gs::splat_extension((dir / "photo.jpeg").string()));
  EXPECT_FALSE(gs::splat_extension((dir / "plain").string()));
}
