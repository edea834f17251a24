// Cube faces to an equirectangular picture. Each output pixel follows one direction: latitude
// from its row, longitude from its column, the dominant axis picks the face and the other two
// components, divided by it, give the face coordinates. Sines and cosines come from one table
// per row and one per column; the per-pixel work runs several columns at a time (vector
// extensions of the compiler, eight lanes where the processor has AVX2, else four) with exactly
// the operations, in the same order and rounding, of the scalar formula, and then copies the
// chosen face pixels. Large pictures are converted in bands of rows on several threads. Built with
// -ffp-contract=off.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "image/image.h"

namespace ostrel::image {

namespace {

constexpr float kCubePi = 3.1415927f;
constexpr float kCubeHalfPi = 1.5707964f;
constexpr float kCubeTwoPi = 6.2831855f;
constexpr float kBelowOne = 0.999999f;
// One thread per this many output pixels, at most kMaxBands; below it one thread does all rows.
constexpr std::uint64_t kPixelsPerBand = 1u << 21;
constexpr unsigned kMaxBands = 8;
constexpr std::uint32_t kRowsPerBand = 16;

using F4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

struct CubeJob {
  std::uint32_t n = 0, w = 0, h = 0;
  const float* sin_lon = nullptr;
  const float* neg_cos_lon = nullptr;
  const std::uint8_t* faces[6] = {};
  std::uint8_t* out = nullptr;
};

// Output pixels c, c + 1, ... of a row (as many as F has lanes): the face and its pixel each
// falls on (row x N + column), copied to `dst`.
template <class F, class I>
[[gnu::always_inline]] inline void convert_pixels(const CubeJob& job, std::uint32_t c, float sin_lat,
                                                  float cos_lat, std::uint8_t* dst) {
  const F zero = F{} + 0.0f, one = zero + 1.0f, half = zero + 0.5f, below_one = zero + kBelowOne;
  const F nv = zero + static_cast<float>(job.n);
  const F y = zero + sin_lat, cl = zero + cos_lat;
  F sl, ncl;
  std::memcpy(&sl, job.sin_lon + c, sizeof sl);
  std::memcpy(&ncl, job.neg_cos_lon + c, sizeof ncl);
  const F x = sl * cl;
  const F z = ncl * cl;
  const F ax = x < 0.0f ? -x : x, ay = y < 0.0f ? -y : y, az = z < 0.0f ? -z : z;
  const auto ydom = (ay >= ax) & (ay >= az);
  const auto zdom = ~ydom & (az >= ax);
  const auto xdom = ~ydom & ~zdom;
  const F m = ydom ? ay : (zdom ? az : ax);
  // The two components each face needs, over the dominant one: up and down take x and z,
  // front and back x and y, right and left z and y.
  const F d1 = (ydom ? z : y) / m;
  const F d2 = (xdom ? z : x) / m;
  const F a = (d2 + one) * half;            // face 0 v, faces 1 and 2 u
  const F b = (one - d2) * half;            // faces 3 and 4 u
  const F s = (one - d1) * half;            // side faces v
  const F top_u = one - (d1 + one) * half;  // face 0: (z/m + 1) x (-0.5) + 1
  const F bottom_u = one - a;               // face 5: 1 - (x/m + 1) x 0.5
  const F bottom_v = one - s;               // face 5: (1 - z/m) x (-0.5) + 1
  const auto y_up = y >= 0.0f;
  const auto z_front = z < 0.0f;
  const auto x_right = x >= 0.0f;
  const F u = ydom ? (y_up ? top_u : bottom_u) : (zdom ? (z_front ? a : b) : (x_right ? a : b));
  const F v = ydom ? (y_up ? a : bottom_v) : s;
  const I k0 = I{} + 0;
  const I face =
      ydom ? (y_up ? k0 : k0 + 5) : (zdom ? (z_front ? k0 + 1 : k0 + 3) : (x_right ? k0 + 2 : k0 + 4));
  // Below 0 (or not a number) becomes 0, above the bound the bound; then truncation.
  const F u0 = u > 0.0f ? u : zero, v0 = v > 0.0f ? v : zero;
  const F uc = u0 < below_one ? u0 : below_one, vc = v0 < below_one ? v0 : below_one;
  const I col = __builtin_convertvector(uc * nv, I);
  const I row = __builtin_convertvector(vc * nv, I);
  const I pixel = row * static_cast<std::int32_t>(job.n) + col;
  constexpr std::size_t lanes = sizeof(F) / sizeof(float);
  for (std::size_t i = 0; i < lanes; ++i)
    std::memcpy(dst + (c + i) * 4, job.faces[face[i]] + static_cast<std::size_t>(pixel[i]) * 4, 4);
}

template <class F, class I>
[[gnu::always_inline]] inline void convert_rows(const CubeJob& job, std::uint32_t first, std::uint32_t last) {
  constexpr std::uint32_t lanes = sizeof(F) / sizeof(float);
  const float hf = static_cast<float>(job.h);
  for (std::uint32_t r = first; r < last; ++r) {
    const float lat = (static_cast<float>(r) + 0.5f) / hf * -kCubePi + kCubeHalfPi;
    const float sin_lat = std::sin(lat);
    const float cos_lat = std::cos(lat);
    std::uint8_t* dst = job.out + static_cast<std::size_t>(r) * job.w * 4;
    std::uint32_t c = 0;
    for (; c + lanes <= job.w; c += lanes) convert_pixels<F, I>(job, c, sin_lat, cos_lat, dst);
    for (; c < job.w; c += 4) convert_pixels<F4, I4>(job, c, sin_lat, cos_lat, dst);
  }
}

void convert_rows_plain(const CubeJob& job, std::uint32_t first, std::uint32_t last) {
  convert_rows<F4, I4>(job, first, last);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void convert_rows_avx2(const CubeJob& job, std::uint32_t first,
                                                       std::uint32_t last) {
  convert_rows<F8, I8>(job, first, last);
}
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
void convert_rows_avx2(const CubeJob& job, std::uint32_t first, std::uint32_t last) {
  convert_rows_plain(job, first, last);
}
bool has_avx2() { return false; }
#endif

}  // namespace

EquirectImage cube_to_equirect(const CubeFaces& faces) {
  const std::uint32_t n = faces.side;
  EquirectImage out;
  out.width = 4 * n;
  out.height = 2 * n;
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  if (n == 0) return out;

  CubeJob job;
  job.n = n;
  job.w = out.width;
  job.h = out.height;
  // Per column: sin and -cos of the longitude.
  std::vector<float> sin_lon(job.w), neg_cos_lon(job.w);
  const float wf = static_cast<float>(job.w);
  for (std::uint32_t c = 0; c < job.w; ++c) {
    const float lon = (static_cast<float>(c) + 0.5f) / wf * kCubeTwoPi - kCubePi;
    sin_lon[c] = std::sin(lon);
    neg_cos_lon[c] = -std::cos(lon);
  }
  job.sin_lon = sin_lon.data();
  job.neg_cos_lon = neg_cos_lon.data();
  for (std::size_t f = 0; f < 6; ++f) job.faces[f] = faces.rgba[f].data();
  job.out = out.rgba.data();

  const auto convert = has_avx2() ? &convert_rows_avx2 : &convert_rows_plain;
  const std::uint64_t pixels = static_cast<std::uint64_t>(job.w) * job.h;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = static_cast<unsigned>(
      std::clamp<std::uint64_t>(pixels / kPixelsPerBand, 1, std::min<unsigned>(cores, kMaxBands)));
  if (threads == 1) {
    convert(job, 0, job.h);
    return out;
  }
  // The threads take bands of rows in turn until none is left, so that one held up by other work
  // on the machine leaves its share to the others. Each band writes only its own rows (first
  // touch of their pages included).
  std::atomic<std::uint32_t> next{0};
  const auto take_bands = [&] {
    for (;;) {
      const std::uint32_t first = next.fetch_add(kRowsPerBand);
      if (first >= job.h) return;
      convert(job, first, std::min(job.h, first + kRowsPerBand));
    }
  };
  std::vector<std::jthread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(take_bands);
  take_bands();
  workers.clear();
  return out;
}

}  // namespace ostrel::image
