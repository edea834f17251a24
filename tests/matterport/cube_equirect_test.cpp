// The cube-to-equirectangular conversion against a plain scalar reference written from the
// formulas (one direction per pixel, the face by the dominant axis, truncation).
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "image/image.h"

namespace ostrel::image {
namespace {

struct Cube {
  std::uint32_t side = 0;
  std::array<std::vector<std::uint8_t>, 6> faces;
  CubeFaces view() const {
    CubeFaces out;
    out.side = side;
    for (std::size_t i = 0; i < 6; ++i) out.rgba[i] = faces[i];
    return out;
  }
};

// Each face pixel says where it is: face, row and column (and a marker in alpha).
Cube labelled_cube(std::uint32_t n) {
  Cube cube;
  cube.side = n;
  for (std::uint8_t f = 0; f < 6; ++f) {
    auto& face = cube.faces[f];
    face.resize(static_cast<std::size_t>(n) * n * 4);
    for (std::uint32_t r = 0; r < n; ++r)
      for (std::uint32_t c = 0; c < n; ++c) {
        std::uint8_t* p = &face[(static_cast<std::size_t>(r) * n + c) * 4];
        p[0] = f;
        p[1] = static_cast<std::uint8_t>(r);
        p[2] = static_cast<std::uint8_t>(c);
        p[3] = static_cast<std::uint8_t>(r * 7 + c * 13 + f);
      }
  }
  return cube;
}

// The face index and the (row, column) the reference picks for output pixel (c, r).
struct Pick {
  int face;
  std::uint32_t row, col;
};
Pick reference_pick(std::uint32_t n, std::uint32_t r, std::uint32_t c) {
  constexpr float pi = 3.1415927f, half_pi = 1.5707964f, two_pi = 6.2831855f;
  const float w = static_cast<float>(4 * n), h = static_cast<float>(2 * n);
  const float lat = (static_cast<float>(r) + 0.5f) / h * -pi + half_pi;
  const float lon = (static_cast<float>(c) + 0.5f) / w * two_pi - pi;
  const float x = std::sin(lon) * std::cos(lat);
  const float y = std::sin(lat);
  const float z = -std::cos(lon) * std::cos(lat);
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  int face;
  float u, v;
  if (ay >= ax && ay >= az) {
    const float m = ay;
    if (y >= 0) {
      face = 0;
      v = (x / m + 1) * 0.5f;
      u = (z / m + 1) * -0.5f + 1;
    } else {
      face = 5;
      u = 1 - (x / m + 1) * 0.5f;
      v = (1 - z / m) * -0.5f + 1;
    }
  } else if (az >= ax) {
    const float m = az;
    v = (1 - y / m) * 0.5f;
    face = z < 0 ? 1 : 3;
    u = z < 0 ? (x / m + 1) * 0.5f : (1 - x / m) * 0.5f;
  } else {
    const float m = ax;
    v = (1 - y / m) * 0.5f;
    face = x >= 0 ? 2 : 4;
    u = x >= 0 ? (z / m + 1) * 0.5f : (1 - z / m) * 0.5f;
  }
  const auto to_pixel = [n](float t) {
    t = t < 0 ? 0 : (t > 0.999999f ? 0.999999f : t);
    return static_cast<std::uint32_t>(t * static_cast<float>(n));
  };
  return {face, to_pixel(v), to_pixel(u)};
}

void expect_matches_reference(const Cube& cube, const EquirectImage& out, std::uint32_t row_step) {
  const std::uint32_t n = cube.side;
  ASSERT_EQ(out.width, 4 * n);
  ASSERT_EQ(out.height, 2 * n);
  int mismatches = 0;
  for (std::uint32_t r = 0; r < out.height; r += row_step)
    for (std::uint32_t c = 0; c < out.width; ++c) {
      const Pick p = reference_pick(n, r, c);
      const std::uint8_t* want =
          &cube.faces[static_cast<std::size_t>(p.face)][(static_cast<std::size_t>(p.row) * n + p.col) * 4];
      const std::uint8_t* got = &out.rgba[(static_cast<std::size_t>(r) * out.width + c) * 4];
      if (std::memcmp(want, got, 4) != 0 && ++mismatches <= 5)
        ADD_FAILURE() << "n=" << n << " pixel (" << c << "," << r << ") should be face " << p.face << " row "
                      << p.row << " col " << p.col << ", is face " << int(got[0]) << " row " << int(got[1])
                      << " col " << int(got[2]);
    }
  EXPECT_EQ(mismatches, 0);
}

TEST(CubeToEquirect, OnePixelFacesPutUpOnTopAndDownBelow) {
  const Cube cube = labelled_cube(1);
  const EquirectImage out = cube_to_equirect(cube.view());
  ASSERT_EQ(out.width, 4u);
  ASSERT_EQ(out.height, 2u);
  for (std::uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(out.rgba[c * 4], 0) << c;
    EXPECT_EQ(out.rgba[(4 + c) * 4], 5) << c;
  }
}

TEST(CubeToEquirect, TwoPixelFacesFollowTheTable) {
  // Face: row, column for each output pixel of the 8 x 4 picture.
  const char* table[4][8] = {
      {"0:0,0", "0:0,0", "0:0,1", "0:0,1", "0:1,1", "0:1,1", "0:1,0", "0:1,0"},
      {"3:0,1", "4:0,0", "4:0,1", "1:0,0", "1:0,1", "2:0,0", "2:0,1", "3:0,0"},
      {"3:1,1", "4:1,0", "4:1,1", "1:1,0", "1:1,1", "2:1,0", "2:1,1", "3:1,0"},
      {"5:1,1", "5:1,1", "5:0,1", "5:0,1", "5:0,0", "5:0,0", "5:1,0", "5:1,0"},
  };
  const EquirectImage out = cube_to_equirect(labelled_cube(2).view());
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 8; ++c) {
      const std::uint8_t* p = &out.rgba[static_cast<std::size_t>(r * 8 + c) * 4];
      EXPECT_EQ(std::to_string(p[0]) + ":" + std::to_string(p[1]) + "," + std::to_string(p[2]), table[r][c])
          << "row " << r << " column " << c;
    }
}

TEST(CubeToEquirect, EveryPixelIsTheScalarFormulas) {
  for (std::uint32_t n : {3u, 37u, 64u, 255u})
    expect_matches_reference(labelled_cube(n), cube_to_equirect(labelled_cube(n).view()), 1);
}

TEST(CubeToEquirect, FacesOf2048GiveAnImageOf8192By4096) {
  Cube cube;
  cube.side = 2048;
  std::uint32_t noise = 7;
  for (auto& face : cube.faces) {
    face.resize(2048ull * 2048 * 4);
    for (auto& b : face) {
      noise = noise * 1664525u + 1013904223u;
      b = static_cast<std::uint8_t>(noise >> 24);
    }
  }
  const EquirectImage out = cube_to_equirect(cube.view());
  EXPECT_EQ(out.width, 8192u);
  EXPECT_EQ(out.height, 4096u);
  EXPECT_EQ(out.rgba.size(), 8192ull * 4096 * 4);
  // Rows across the whole height, every column of each.
  const std::uint32_t n = 2048;
  for (std::uint32_t r : {0u, 1u, 1023u, 1365u, 2047u, 2048u, 3000u, 4095u})
    for (std::uint32_t c = 0; c < 4 * n; ++c) {
      const Pick p = reference_pick(n, r, c);
      const std::uint8_t* want =
          &cube.faces[static_cast<std::size_t>(p.face)][(static_cast<std::size_t>(p.row) * n + p.col) * 4];
      ASSERT_EQ(std::memcmp(want, &out.rgba[(static_cast<std::size_t>(r) * 4 * n + c) * 4], 4), 0)
          << "pixel (" << c << "," << r << ")";
    }
}

}  // namespace
}  // namespace ostrel::image
