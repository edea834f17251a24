// The eight-lane forms of the list writers, for processors with AVX2 (their file is compiled for
// it; nothing here may be called unless `have_avx2()` says so). Each takes whole groups only and
// gives how many elements it did; the caller does the rest with the four-lane or scalar form.
// Their arithmetic is the same multiplications and additions in the same order (no fused
// multiply-adds), so every lane gives the same float as the other forms.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ostrel::model_asset::avx2 {

// Whether this processor runs the forms below; false where they are not built.
bool have_avx2();

// Whether the forms below were built for AVX2 (else they do nothing and give 0).
extern const bool built;

// Packed points (12 bytes each): world x (p, 1) into `to`, the lanes' bounds widened in `low` and
// `high` (x, y, z), `nan` set when a result was not a number.
std::size_t transform_points(const float* from, std::size_t count, const float* world, float* to, float* low,
                             float* high, bool& nan);

// Packed directions: m x d normalised, or (0, 0, 0), into `to`; bit 0 of `seen` set when a lane was
// a unit vector, bit 1 when one was not.
std::size_t unit_directions(const float* from, std::size_t count, const float* m, float* to, int& seen);

// Packed 16-bit indices plus `offset` into `to`; `largest` raised to the largest read.
std::size_t offset_indices16(const std::uint8_t* from, std::size_t count, std::uint32_t offset,
                             std::uint32_t* to, std::uint32_t& largest);

// Floats of x y z positions: ((double)f - centre) * scale, rounded to float, in place, twelve at
// a time. `centre` holds x, y, z.
std::size_t normalize_floats(float* f, std::size_t floats, const double* centre, double scale);

}  // namespace ostrel::model_asset::avx2
