// The import's list writers against the plain arithmetic they stand for: every count around the
// four-vertex lanes and the block edges, packed and interleaved buffers, and the values that are
// not numbers or cannot be normalised.
#include "model_asset/vertex_lists.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "model_asset/model_import.h"

namespace ostrel::model_asset {
namespace {

constexpr float kListNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kListInf = std::numeric_limits<float>::infinity();

// `count` elements of `n` floats, `stride` bytes apart, in bytes.
struct Buffer {
  std::vector<std::uint8_t> bytes;
  std::size_t stride = 0;
  std::size_t count = 0;
  FloatElements elements() const { return {bytes.data(), stride, count}; }
  void set(std::size_t i, std::size_t c, float v) { std::memcpy(bytes.data() + i * stride + c * 4, &v, 4); }
  float get(std::size_t i, std::size_t c) const {
    float v;
    std::memcpy(&v, bytes.data() + i * stride + c * 4, 4);
    return v;
  }
};

Buffer random_buffer(std::size_t count, std::size_t stride, std::size_t n, std::mt19937& rng, float scale) {
  Buffer b{std::vector<std::uint8_t>(count * stride + 1), stride, count};
  std::uniform_real_distribution<float> d(-scale, scale);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t c = 0; c < n; ++c) b.set(i, c, d(rng));
  return b;
}

const Mat4 kListWorld{0.5f, 0.25f, -1.0f, 0.0f, -2.0f, 0.75f, 0.125f, 0.0f,
                      0.3f, -0.6f, 1.5f,  0.0f, 10.0f, -3.0f, 0.5f,   1.0f};
const Mat3 kListNormal{0.9f, -0.2f, 0.1f, 0.3f, 1.1f, -0.4f, -0.5f, 0.2f, 0.7f};

TEST(VertexLists, PointsAndBoundsMatchThePlainTransformForEveryCountAndStride) {
  std::mt19937 rng(7);
  for (const std::size_t stride : {12u, 16u, 20u})
    for (const std::size_t count : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 255u, 256u, 257u, 1001u}) {
      const Buffer in = random_buffer(count, stride, 3, rng, 100.0f);
      std::vector<Vec3> out{{1.0f, 2.0f, 3.0f}};  // what came before stays
      PointBounds bounds;
      append_points(out, in.elements(), kListWorld, bounds);
      ASSERT_EQ(out.size(), count + 1);
      EXPECT_EQ(out[0], (Vec3{1.0f, 2.0f, 3.0f}));
      Vec3 lo{kListInf, kListInf, kListInf}, hi{-kListInf, -kListInf, -kListInf};
      for (std::size_t i = 0; i < count; ++i) {
        const float x = in.get(i, 0), y = in.get(i, 1), z = in.get(i, 2);
        const Vec3 want{kListWorld[0] * x + kListWorld[4] * y + kListWorld[8] * z + kListWorld[12],
                        kListWorld[1] * x + kListWorld[5] * y + kListWorld[9] * z + kListWorld[13],
                        kListWorld[2] * x + kListWorld[6] * y + kListWorld[10] * z + kListWorld[14]};
        ASSERT_EQ(out[i + 1], want) << "stride " << stride << ", count " << count << ", point " << i;
        for (std::size_t a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], want[a]);
          hi[a] = std::max(hi[a], want[a]);
        }
      }
      EXPECT_EQ(bounds.low, lo);
      EXPECT_EQ(bounds.high, hi);
      EXPECT_TRUE(bounds.finite);
    }
}

TEST(VertexLists, ACoordinateThatIsNotFiniteIsSeenWhereverItLies) {
  const Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::mt19937 rng(3);
  for (const float bad : {kListNaN, kListInf, -kListInf})
    for (const std::size_t at : {0u, 2u, 3u, 6u, 8u}) {  // in a group of four or in the tail
      Buffer in = random_buffer(9, 12, 3, rng, 1.0f);
      in.set(at, at % 3, bad);
      std::vector<Vec3> out;
      PointBounds bounds;
      append_points(out, in.elements(), identity, bounds);
      EXPECT_FALSE(bounds.finite) << bad << " at " << at;
    }
}

TEST(VertexLists, DirectionsAreTheNormalisedProductOrZero) {
  std::mt19937 rng(11);
  for (const std::size_t stride : {12u, 24u})
    for (const std::size_t count : {1u, 3u, 4u, 6u, 257u}) {
      Buffer in = random_buffer(count, stride, 3, rng, 2.0f);
      // Cases that cannot be normalised: zero, too short, not a number, an infinity, and one whose
      // squared length overflows.
      const std::vector<std::array<float, 3>> bad{
          {0, 0, 0}, {1e-7f, 0, 0}, {kListNaN, 1, 0}, {0, kListInf, 0}, {3e19f, 3e19f, 0}};
      for (std::size_t k = 0; k < bad.size() && k * 2 < count; ++k)
        for (std::size_t c = 0; c < 3; ++c) in.set(k * 2, c, bad[k][c]);
      std::vector<Vec3> out;
      DirectionTally tally;
      append_unit_directions(out, in.elements(), kListNormal, tally);
      ASSERT_EQ(out.size(), count);
      bool unit = false, zero = false;
      for (std::size_t i = 0; i < count; ++i) {
        const float x = in.get(i, 0), y = in.get(i, 1), z = in.get(i, 2);
        const float vx = kListNormal[0] * x + kListNormal[1] * y + kListNormal[2] * z,
                    vy = kListNormal[3] * x + kListNormal[4] * y + kListNormal[5] * z,
                    vz = kListNormal[6] * x + kListNormal[7] * y + kListNormal[8] * z;
        const float len2 = vx * vx + vy * vy + vz * vz;
        Vec3 want{0.0f, 0.0f, 0.0f};
        if (std::isfinite(len2) && len2 > 1e-12f) {
          const float inv = 1.0f / std::sqrt(len2);
          want = {vx * inv, vy * inv, vz * inv};
          unit = true;
        } else {
          zero = true;
        }
        ASSERT_EQ(out[i], want) << "stride " << stride << ", count " << count << ", direction " << i;
      }
      EXPECT_EQ(tally.any_unit, unit);
      EXPECT_EQ(tally.any_zero, zero);
    }
}

// Why the directions need no second normalisation: over lengths from tiny to huge, every result's
// squared length is within 1e-6 of 1.
TEST(VertexLists, NormalisedDirectionsStayWithinTheSecondPassTolerance) {
  const Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-18, 18);
  Buffer in{std::vector<std::uint8_t>(200000 * 12), 12, 200000};
  for (std::size_t i = 0; i < in.count; ++i) {
    const float scale = std::ldexp(1.0f, exponent(rng));
    for (std::size_t c = 0; c < 3; ++c) in.set(i, c, unit(rng) * scale);
  }
  std::vector<Vec3> out;
  DirectionTally tally;
  append_unit_directions(out, in.elements(), identity, tally);
  for (const Vec3& u : out) {
    const float len2 = u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    if (len2 == 0.0f) continue;  // could not be normalised
    ASSERT_LE(std::abs(len2 - 1.0f), 1e-6f) << u[0] << " " << u[1] << " " << u[2];
  }
}

TEST(VertexLists, IndicesOfEachWidthAreOffsetAndTheirLargestKept) {
  std::mt19937 rng(13);
  for (const int width : {1, 2, 4})
    for (const std::size_t stride : {static_cast<std::size_t>(width), std::size_t{6}})
      for (const std::size_t count : {0u, 1u, 7u, 8u, 9u, 17u, 1023u, 1024u, 1025u, 3000u}) {
        std::vector<std::uint8_t> bytes(count * stride + 8);
        const std::uint32_t top = width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
        std::uniform_int_distribution<std::uint32_t> d(0, top);
        std::vector<std::uint32_t> values(count);
        for (std::size_t k = 0; k < count; ++k) {
          values[k] = d(rng);
          std::memcpy(bytes.data() + k * stride, &values[k], static_cast<std::size_t>(width));
        }
        if (count > 5) {  // the largest possible value, inside a lane group
          values[5] = top;
          std::memcpy(bytes.data() + 5 * stride, &values[5], static_cast<std::size_t>(width));
        }
        std::vector<std::uint32_t> out{99};
        const std::uint32_t offset = 1000;
        const std::uint32_t largest = append_offset_indices(out, bytes.data(), stride, width, count, offset);
        ASSERT_EQ(out.size(), count + 1);
        std::uint32_t want_largest = 0;
        for (std::size_t k = 0; k < count; ++k) {
          ASSERT_EQ(out[k + 1], values[k] + offset) << "width " << width << ", index " << k;
          want_largest = std::max(want_largest, values[k]);
        }
        EXPECT_EQ(largest, want_largest) << "width " << width << ", stride " << stride << ", count " << count;
      }
}

TEST(VertexLists, NormalisingInBoundsIsTheDoubleArithmeticForEveryCount) {
  std::mt19937 rng(17);
  for (std::size_t count = 1; count <= 9; ++count) {
    const Buffer in = random_buffer(count, 12, 3, rng, 3e30f);  // far from the origin
    std::vector<Vec3> points(count);
    std::memcpy(points.data(), in.bytes.data(), count * 12);
    const std::vector<Vec3> before = points;
    normalize_model_positions(points);
    Vec3 lo = before[0], hi = before[0];
    for (const Vec3& p : before)
      for (std::size_t a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], p[a]);
        hi[a] = std::max(hi[a], p[a]);
      }
    const double extent =
        std::max({1e-4, double{hi[0]} - lo[0], double{hi[1]} - lo[1], double{hi[2]} - lo[2]});
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t a = 0; a < 3; ++a) {
        const double centre = (double{lo[a]} + hi[a]) * 0.5;
        ASSERT_EQ(points[i][a], static_cast<float>((before[i][a] - centre) * (1.0 / extent)))
            << "count " << count << ", point " << i << ", axis " << a;
      }
  }
}

}  // namespace
}  // namespace ostrel::model_asset
