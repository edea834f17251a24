// How an import appends its vertex and index lists: every element read from its buffer,
// transformed and written once, in blocks that stay in the first-level cache, four vertices at a
// time where SSE2 is there and eight where AVX2 is. The lanes give the same floats as the
// one-at-a-time form, which is what the other processors run.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "model_asset/model_asset.h"

namespace ostrel::model_asset {

// Elements of 32-bit floats, `stride` bytes apart: a buffer view of the file, or a list read first.
struct FloatElements {
  const std::uint8_t* base = nullptr;
  std::size_t stride = 0;
  std::size_t count = 0;
};

using Mat4 = std::array<float, 16>;  // column-major
using Mat3 = std::array<float, 9>;   // row-major

// The bounds of every point appended, and whether all their coordinates were finite (the bounds
// mean nothing when one was not).
struct PointBounds {
  static constexpr float kInf = std::numeric_limits<float>::infinity();
  Vec3 low{kInf, kInf, kInf};
  Vec3 high{-kInf, -kInf, -kInf};
  bool finite = true;
};

// Appends every point p as world x (p, 1), its x, y and z (no division), widening `bounds`.
void append_points(std::vector<Vec3>& out, FloatElements points, const Mat4& world, PointBounds& bounds);

// Whether any direction appended was a unit vector, and whether any was left at (0, 0, 0).
struct DirectionTally {
  bool any_unit = false;
  bool any_zero = false;
};

// Appends every direction d as m x d normalised, or (0, 0, 0) when that product is not finite or
// its squared length is at most 1e-12. The rounding of the normalisation leaves the squared length
// of a result within 1e-6 of 1, so normalising it again would change nothing.
void append_unit_directions(std::vector<Vec3>& out, FloatElements directions, const Mat3& m,
                            DirectionTally& tally);

// Appends every tangent t (x, y, z, w) as m x t.xyz normalised, or (1, 0, 0) as above, with t.w.
void append_tangents(std::vector<std::array<float, 4>>& out, FloatElements tangents, const Mat3& m);

// Appends every texture coordinate pair unchanged.
void append_uvs(std::vector<std::array<float, 2>>& out, FloatElements uvs);

// Appends `count` indices of `width` bytes (1, 2 or 4) `stride` bytes apart, each plus `offset`
// (modulo 2^32). Gives the largest index read, before the offset; 0 for none.
std::uint32_t append_offset_indices(std::vector<std::uint32_t>& out, const std::uint8_t* base,
                                    std::size_t stride, int width, std::size_t count, std::uint32_t offset);

// Appends first, first + 1, ..., first + count - 1.
void append_index_run(std::vector<std::uint32_t>& out, std::uint32_t first, std::size_t count);

// Centres the positions on the box from `low` to `high` and divides them by its largest extent
// (at least 1e-4), in double, as normalize_model_positions does with the bounds it finds.
void normalize_positions_in_bounds(std::vector<Vec3>& positions, const Vec3& low, const Vec3& high);

// Appends `count` copies of `value`, a page of them at a time.
template <class T>
void append_copies(std::vector<T>& out, std::size_t count, const T& value) {
  std::array<T, 4096 / sizeof(T)> block;
  std::fill_n(block.begin(), count < block.size() ? count : block.size(), value);
  while (count > 0) {
    const std::size_t n = count < block.size() ? count : block.size();
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    count -= n;
  }
}

}  // namespace ostrel::model_asset
