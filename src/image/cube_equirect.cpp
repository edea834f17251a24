// Cube faces to an equirectangular picture. Each output pixel follows one direction: latitude
// from its row, longitude from its column, the dominant axis picks the face and the other two
// components, divided by it, give the face coordinates. Sines and cosines come from one table
// per row and one per column; the per-pixel work runs four columns at a time (vector extensions
// of the compiler) with exactly the operations, in the same order and rounding, of the scalar
// formula, and a second pass copies the chosen face pixels. Built with -ffp-contract=off.
#include <cmath>
#include <cstring>
#include <vector>

#include "image/image.h"

namespace ostrel::image {

namespace {

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

constexpr float kCubePi = 3.1415927f;
constexpr float kCubeHalfPi = 1.5707964f;
constexpr float kCubeTwoPi = 6.2831855f;
constexpr float kBelowOne = 0.999999f;

F4 splat4(float v) { return F4{v, v, v, v}; }
F4 load4(const float* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
F4 abs4(F4 v) { return v < 0.0f ? -v : v; }
// A value below 0 (or not a number) becomes 0, one above the bound the bound.
F4 clamp_unit4(F4 v) {
  const F4 low = v > 0.0f ? v : splat4(0.0f);
  return low < kBelowOne ? low : splat4(kBelowOne);
}

}  // namespace

EquirectImage cube_to_equirect(const CubeFaces& faces) {
  const std::uint32_t n = faces.side;
  EquirectImage out;
  out.width = 4 * n;
  out.height = 2 * n;
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  if (n == 0) return out;
  const std::uint32_t w = out.width;
  const std::uint32_t h = out.height;
  const float wf = static_cast<float>(w);
  const float hf = static_cast<float>(h);
  const float nf = static_cast<float>(n);

  // Per column: sin and -cos of the longitude.
  std::vector<float> sin_lon(w), neg_cos_lon(w);
  for (std::uint32_t c = 0; c < w; ++c) {
    const float lon = (static_cast<float>(c) + 0.5f) / wf * kCubeTwoPi - kCubePi;
    sin_lon[c] = std::sin(lon);
    neg_cos_lon[c] = -std::cos(lon);
  }

  const std::uint8_t* face_bytes[6];
  for (std::size_t f = 0; f < 6; ++f) face_bytes[f] = faces.rgba[f].data();
  std::vector<std::int32_t> face_of(w), pixel_of(w);
  const F4 one = splat4(1.0f), half = splat4(0.5f), nv = splat4(nf);
  const I4 side = I4{1, 1, 1, 1} * static_cast<std::int32_t>(n);

  for (std::uint32_t r = 0; r < h; ++r) {
    const float lat = (static_cast<float>(r) + 0.5f) / hf * -kCubePi + kCubeHalfPi;
    const float sin_lat = std::sin(lat);
    const float cos_lat = std::cos(lat);
    const F4 y = splat4(sin_lat), cl = splat4(cos_lat);
    const F4 ay = abs4(y);

    for (std::uint32_t c = 0; c < w; c += 4) {
      const F4 x = load4(&sin_lon[c]) * cl;
      const F4 z = load4(&neg_cos_lon[c]) * cl;
      const F4 ax = abs4(x), az = abs4(z);
      const auto ydom = (ay >= ax) & (ay >= az);
      const auto zdom = ~ydom & (az >= ax);
      const auto xdom = ~ydom & ~zdom;
      const F4 m = ydom ? ay : (zdom ? az : ax);
      // The two components each face needs, over the dominant one: up and down take x and z,
      // front and back x and y, right and left z and y.
      const F4 d1 = (ydom ? z : y) / m;
      const F4 d2 = (xdom ? z : x) / m;
      const F4 a = (d2 + one) * half;            // face 0 v, faces 1 and 2 u
      const F4 b = (one - d2) * half;            // faces 3 and 4 u
      const F4 s = (one - d1) * half;            // side faces v
      const F4 top_u = one - (d1 + one) * half;  // face 0: (z/m + 1) x (-0.5) + 1
      const F4 bottom_u = one - a;               // face 5: 1 - (x/m + 1) x 0.5
      const F4 bottom_v = one - s;               // face 5: (1 - z/m) x (-0.5) + 1
      const auto y_up = y >= 0.0f;
      const auto z_front = z < 0.0f;
      const auto x_right = x >= 0.0f;
      const F4 u = ydom ? (y_up ? top_u : bottom_u) : (zdom ? (z_front ? a : b) : (x_right ? a : b));
      const F4 v = ydom ? (y_up ? a : bottom_v) : s;
      const I4 face = ydom ? (y_up ? I4{0, 0, 0, 0} : I4{5, 5, 5, 5})
                           : (zdom ? (z_front ? I4{1, 1, 1, 1} : I4{3, 3, 3, 3})
                                   : (x_right ? I4{2, 2, 2, 2} : I4{4, 4, 4, 4}));
      const I4 col = __builtin_convertvector(clamp_unit4(u) * nv, I4);
      const I4 row = __builtin_convertvector(clamp_unit4(v) * nv, I4);
      const I4 pixel = row * side + col;
      std::memcpy(&face_of[c], &face, sizeof face);
      std::memcpy(&pixel_of[c], &pixel, sizeof pixel);
    }

    std::uint8_t* dst = out.rgba.data() + static_cast<std::size_t>(r) * w * 4;
    for (std::uint32_t c = 0; c < w; ++c)
      std::memcpy(dst + static_cast<std::size_t>(c) * 4,
                  face_bytes[face_of[c]] + static_cast<std::size_t>(pixel_of[c]) * 4, 4);
  }
  return out;
}

}  // namespace ostrel::image
