// The eight-lane list writers. This file alone is compiled for AVX2 (without fused multiply-adds),
// so it uses nothing but intrinsics and plain arithmetic: a library template made here could be
// picked by the linker for callers on processors without AVX2.
//
// Eight packed vertices are loaded as two groups of four, one per 128-bit half, so the shuffles
// that turn x y z triples into lanes are the four-lane ones, done in both halves at once.
#include "model_asset/vertex_lists_avx2.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace ostrel::model_asset::avx2 {
namespace {

struct Lanes {
  __m256 x, y, z;
};

// Two 128-bit loads, `second` elements (floats) apart, as the halves of one register.
__m256 halves(const float* f, std::size_t second) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(f)), _mm_loadu_ps(f + second), 1);
}

Lanes load8(const float* f) {
  const __m256 a = halves(f, 12), b = halves(f + 4, 12), c = halves(f + 8, 12);
  const __m256 t = _mm256_shuffle_ps(b, c, _MM_SHUFFLE(2, 1, 3, 2));  // x2 y2 x3 y3
  const __m256 u = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 2, 1));  // y0 z0 y1 z1
  return {_mm256_shuffle_ps(a, t, _MM_SHUFFLE(2, 0, 3, 0)), _mm256_shuffle_ps(u, t, _MM_SHUFFLE(3, 1, 2, 0)),
          _mm256_shuffle_ps(u, c, _MM_SHUFFLE(3, 0, 3, 1))};
}

void store_halves(float* to, __m256 v) {
  _mm_storeu_ps(to, _mm256_castps256_ps128(v));
  _mm_storeu_ps(to + 12, _mm256_extractf128_ps(v, 1));
}

void store8(float* to, __m256 x, __m256 y, __m256 z) {
  const __m256 xy = _mm256_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 yz = _mm256_shuffle_ps(y, z, _MM_SHUFFLE(3, 1, 3, 1));
  const __m256 zx = _mm256_shuffle_ps(z, x, _MM_SHUFFLE(3, 1, 2, 0));
  store_halves(to, _mm256_shuffle_ps(xy, zx, _MM_SHUFFLE(2, 0, 2, 0)));
  store_halves(to + 4, _mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0)));
  store_halves(to + 8, _mm256_shuffle_ps(zx, yz, _MM_SHUFFLE(3, 1, 3, 1)));
}

__m256 dot3(__m256 a, __m256 b, __m256 c, const Lanes& v) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(a, v.x), _mm256_mul_ps(b, v.y)), _mm256_mul_ps(c, v.z));
}

// The lowest (or highest) of the eight lanes and `start`; a lane that is not a number is skipped.
float fold(__m256 v, float start, bool lowest) {
  alignas(32) float l[8];
  _mm256_store_ps(l, v);
  for (const float f : l) {
    if (lowest && f < start) start = f;
    if (!lowest && f > start) start = f;
  }
  return start;
}

}  // namespace

std::size_t transform_points(const float* from, std::size_t count, const float* w, float* to, float* low,
                             float* high, bool& nan) {
  const __m256 w0 = _mm256_set1_ps(w[0]), w1 = _mm256_set1_ps(w[1]), w2 = _mm256_set1_ps(w[2]),
               w4 = _mm256_set1_ps(w[4]), w5 = _mm256_set1_ps(w[5]), w6 = _mm256_set1_ps(w[6]),
               w8 = _mm256_set1_ps(w[8]), w9 = _mm256_set1_ps(w[9]), w10 = _mm256_set1_ps(w[10]),
               w12 = _mm256_set1_ps(w[12]), w13 = _mm256_set1_ps(w[13]), w14 = _mm256_set1_ps(w[14]);
  __m256 lx = _mm256_set1_ps(low[0]), ly = _mm256_set1_ps(low[1]), lz = _mm256_set1_ps(low[2]);
  __m256 hx = _mm256_set1_ps(high[0]), hy = _mm256_set1_ps(high[1]), hz = _mm256_set1_ps(high[2]);
  __m256 bad = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const Lanes p = load8(from + i * 3);
    const __m256 x = _mm256_add_ps(dot3(w0, w4, w8, p), w12), y = _mm256_add_ps(dot3(w1, w5, w9, p), w13),
                 z = _mm256_add_ps(dot3(w2, w6, w10, p), w14);
    // The new value first: an unordered compare gives the second operand, the running one.
    lx = _mm256_min_ps(x, lx);
    ly = _mm256_min_ps(y, ly);
    lz = _mm256_min_ps(z, lz);
    hx = _mm256_max_ps(x, hx);
    hy = _mm256_max_ps(y, hy);
    hz = _mm256_max_ps(z, hz);
    bad =
        _mm256_or_ps(bad, _mm256_or_ps(_mm256_cmp_ps(x, y, _CMP_UNORD_Q), _mm256_cmp_ps(z, z, _CMP_UNORD_Q)));
    store8(to + i * 3, x, y, z);
  }
  low[0] = fold(lx, low[0], true);
  low[1] = fold(ly, low[1], true);
  low[2] = fold(lz, low[2], true);
  high[0] = fold(hx, high[0], false);
  high[1] = fold(hy, high[1], false);
  high[2] = fold(hz, high[2], false);
  if (_mm256_movemask_ps(bad) != 0) nan = true;
  return i;
}

std::size_t unit_directions(const float* from, std::size_t count, const float* m, float* to, int& seen) {
  const __m256 m0 = _mm256_set1_ps(m[0]), m1 = _mm256_set1_ps(m[1]), m2 = _mm256_set1_ps(m[2]),
               m3 = _mm256_set1_ps(m[3]), m4 = _mm256_set1_ps(m[4]), m5 = _mm256_set1_ps(m[5]),
               m6 = _mm256_set1_ps(m[6]), m7 = _mm256_set1_ps(m[7]), m8 = _mm256_set1_ps(m[8]);
  const __m256 one = _mm256_set1_ps(1.0f), least = _mm256_set1_ps(1e-12f),
               inf = _mm256_set1_ps(__builtin_inff());
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const Lanes d = load8(from + i * 3);
    const __m256 vx = dot3(m0, m1, m2, d), vy = dot3(m3, m4, m5, d), vz = dot3(m6, m7, m8, d);
    const __m256 len2 =
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(vx, vx), _mm256_mul_ps(vy, vy)), _mm256_mul_ps(vz, vz));
    const __m256 usable =
        _mm256_and_ps(_mm256_cmp_ps(len2, least, _CMP_GT_OQ), _mm256_cmp_ps(len2, inf, _CMP_LT_OQ));
    const __m256 inv = _mm256_div_ps(one, _mm256_sqrt_ps(len2));
    const int lanes = _mm256_movemask_ps(usable);
    seen |= (lanes != 0 ? 1 : 0) | (lanes != 0xFF ? 2 : 0);
    store8(to + i * 3, _mm256_and_ps(usable, _mm256_mul_ps(vx, inv)),
           _mm256_and_ps(usable, _mm256_mul_ps(vy, inv)), _mm256_and_ps(usable, _mm256_mul_ps(vz, inv)));
  }
  return i;
}

std::size_t offset_indices16(const std::uint8_t* from, std::size_t count, std::uint32_t offset,
                             std::uint32_t* to, std::uint32_t& largest) {
  const __m256i add = _mm256_set1_epi32(static_cast<int>(offset));
  __m128i high = _mm_setzero_si128();
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k * 2));
    high = _mm_max_epu16(high, v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + k), _mm256_add_epi32(_mm256_cvtepu16_epi32(v), add));
  }
  alignas(16) std::uint16_t h[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(h), high);
  for (const std::uint16_t v : h)
    if (v > largest) largest = v;
  return k;
}

std::size_t normalize_floats(float* f, std::size_t floats, const double* c, double scale) {
  // Twelve floats (four positions) are three groups of four whose centres follow x y z x y z ...
  const __m256d c0 = _mm256_setr_pd(c[0], c[1], c[2], c[0]), c1 = _mm256_setr_pd(c[1], c[2], c[0], c[1]),
                c2 = _mm256_setr_pd(c[2], c[0], c[1], c[2]), s = _mm256_set1_pd(scale);
  std::size_t k = 0;
  for (; k + 12 <= floats; k += 12) {
    _mm_storeu_ps(f + k,
                  _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(f + k)), c0), s)));
    _mm_storeu_ps(f + k + 4, _mm256_cvtpd_ps(_mm256_mul_pd(
                                 _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(f + k + 4)), c1), s)));
    _mm_storeu_ps(f + k + 8, _mm256_cvtpd_ps(_mm256_mul_pd(
                                 _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(f + k + 8)), c2), s)));
  }
  return k;
}

extern const bool built = true;

}  // namespace ostrel::model_asset::avx2

#else

namespace ostrel::model_asset::avx2 {

extern const bool built = false;

std::size_t transform_points(const float*, std::size_t, const float*, float*, float*, float*, bool&) {
  return 0;
}
std::size_t unit_directions(const float*, std::size_t, const float*, float*, int&) { return 0; }
std::size_t offset_indices16(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t*,
                             std::uint32_t&) {
  return 0;
}
std::size_t normalize_floats(float*, std::size_t, const double*, double) { return 0; }

}  // namespace ostrel::model_asset::avx2

#endif
