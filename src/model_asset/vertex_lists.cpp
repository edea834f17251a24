// The vertex and index lists of an import, appended a block at a time. Each block is made in a
// buffer on the stack and appended with one copy, so the list's own memory is written once. With
// SSE2, four vertices go through the arithmetic together: their coordinates are turned into one
// lane per vertex, computed in the same order and rounding as the scalar form, and turned back.
// On processors with AVX2 the eight-lane forms (vertex_lists_avx2.cpp) take the whole groups of
// eight of packed lists first; the four-lane and scalar forms do what is left.
#include "model_asset/vertex_lists.h"

#include "model_asset/vertex_lists_avx2.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::model_asset {

// Here rather than in the AVX2 file, so that the check itself runs on any processor.
bool avx2::have_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = built && __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

static_assert(sizeof(Vec3) == 12 && sizeof(std::array<float, 4>) == 16, "vertex lists are packed floats");

namespace {

constexpr std::size_t kBlock = 256;  // vertices made before they are appended: 3 or 4 KiB

float float_at(const std::uint8_t* p, int k) {
  float v;
  std::memcpy(&v, p + k * 4, 4);
  return v;
}

Vec3 transform_point(const Mat4& w, float x, float y, float z) {
  return {w[0] * x + w[4] * y + w[8] * z + w[12], w[1] * x + w[5] * y + w[9] * z + w[13],
          w[2] * x + w[6] * y + w[10] * z + w[14]};
}

bool usable_square(float len2) { return std::isfinite(len2) && len2 > 1e-12f; }

// m x (x, y, z) normalised; none when its squared length is not usable.
std::optional<Vec3> unit_direction(const Mat3& m, float x, float y, float z) {
  const float vx = m[0] * x + m[1] * y + m[2] * z, vy = m[3] * x + m[4] * y + m[5] * z,
              vz = m[6] * x + m[7] * y + m[8] * z;
  const float len2 = vx * vx + vy * vy + vz * vz;
  if (!usable_square(len2)) return std::nullopt;
  const float inv = 1.0f / std::sqrt(len2);
  return Vec3{vx * inv, vy * inv, vz * inv};
}

template <class T, std::size_t N>
void append_block(std::vector<T>& out, const std::array<T, N>& block, std::size_t n) {
  out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
}

#if defined(__SSE2__)

struct Lanes {
  __m128 x, y, z;
};

// Four elements of any stride from `p` on, one lane each.
Lanes gather4(const std::uint8_t* p, std::size_t stride) {
  const std::uint8_t *p0 = p, *p1 = p + stride, *p2 = p1 + stride, *p3 = p2 + stride;
  return {_mm_setr_ps(float_at(p0, 0), float_at(p1, 0), float_at(p2, 0), float_at(p3, 0)),
          _mm_setr_ps(float_at(p0, 1), float_at(p1, 1), float_at(p2, 1), float_at(p3, 1)),
          _mm_setr_ps(float_at(p0, 2), float_at(p1, 2), float_at(p2, 2), float_at(p3, 2))};
}

// Four elements from `i` on, one lane each: three loads and six shuffles when they are packed.
[[gnu::always_inline]] inline Lanes load4(const FloatElements& in, std::size_t i) {
  const std::uint8_t* p = in.base + i * in.stride;
  if (in.stride == 12) {
    const auto* f = reinterpret_cast<const float*>(p);
    const __m128 a = _mm_loadu_ps(f);                                // x0 y0 z0 x1
    const __m128 b = _mm_loadu_ps(f + 4);                            // y1 z1 x2 y2
    const __m128 c = _mm_loadu_ps(f + 8);                            // z2 x3 y3 z3
    const __m128 t = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 1, 3, 2));  // x2 y2 x3 y3
    const __m128 u = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 2, 1));  // y0 z0 y1 z1
    return {_mm_shuffle_ps(a, t, _MM_SHUFFLE(2, 0, 3, 0)), _mm_shuffle_ps(u, t, _MM_SHUFFLE(3, 1, 2, 0)),
            _mm_shuffle_ps(u, c, _MM_SHUFFLE(3, 0, 3, 1))};
  }
  return gather4(p, in.stride);
}

// Four vertices back to x y z x y z ...: twelve floats at `to`.
[[gnu::always_inline]] inline void store4(float* to, __m128 x, __m128 y, __m128 z) {
  const __m128 xy = _mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0));  // x0 x2 y0 y2
  const __m128 yz = _mm_shuffle_ps(y, z, _MM_SHUFFLE(3, 1, 3, 1));  // y1 y3 z1 z3
  const __m128 zx = _mm_shuffle_ps(z, x, _MM_SHUFFLE(3, 1, 2, 0));  // z0 z2 x1 x3
  _mm_storeu_ps(to, _mm_shuffle_ps(xy, zx, _MM_SHUFFLE(2, 0, 2, 0)));
  _mm_storeu_ps(to + 4, _mm_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0)));
  _mm_storeu_ps(to + 8, _mm_shuffle_ps(zx, yz, _MM_SHUFFLE(3, 1, 3, 1)));
}

// a x + b y + c z, in the scalar form's order.
[[gnu::always_inline]] inline __m128 dot3(__m128 a, __m128 b, __m128 c, const Lanes& v) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, v.x), _mm_mul_ps(b, v.y)), _mm_mul_ps(c, v.z));
}

float lowest_lane(__m128 v, float start) {
  alignas(16) float l[4];
  _mm_store_ps(l, v);
  for (const float f : l) start = std::min(start, f);
  return start;
}

float highest_lane(__m128 v, float start) {
  alignas(16) float l[4];
  _mm_store_ps(l, v);
  for (const float f : l) start = std::max(start, f);
  return start;
}

#endif

template <class T>
T index_at(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The scalar form: `n` indices of type T into `to`, the largest one kept.
template <class T>
void offset_indices(const std::uint8_t* from, std::size_t stride, std::size_t n, std::uint32_t offset,
                    std::uint32_t* to, std::uint32_t& largest) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t v = index_at<T>(from + k * stride);
    largest = std::max(largest, v);
    to[k] = offset + v;
  }
}

}  // namespace

void append_points(std::vector<Vec3>& out, FloatElements in, const Mat4& w, PointBounds& bounds) {
  std::array<Vec3, kBlock> block;
#if defined(__SSE2__)
  const __m128 w0 = _mm_set1_ps(w[0]), w1 = _mm_set1_ps(w[1]), w2 = _mm_set1_ps(w[2]), w4 = _mm_set1_ps(w[4]),
               w5 = _mm_set1_ps(w[5]), w6 = _mm_set1_ps(w[6]), w8 = _mm_set1_ps(w[8]), w9 = _mm_set1_ps(w[9]),
               w10 = _mm_set1_ps(w[10]), w12 = _mm_set1_ps(w[12]), w13 = _mm_set1_ps(w[13]),
               w14 = _mm_set1_ps(w[14]);
  __m128 lx = _mm_set1_ps(bounds.low[0]), ly = _mm_set1_ps(bounds.low[1]), lz = _mm_set1_ps(bounds.low[2]);
  __m128 hx = _mm_set1_ps(bounds.high[0]), hy = _mm_set1_ps(bounds.high[1]), hz = _mm_set1_ps(bounds.high[2]);
  // Lanes that were not a number; an infinity shows in the bounds.
  __m128 nan = _mm_setzero_ps();
#endif
  for (std::size_t done = 0; done < in.count;) {
    const std::size_t n = std::min(kBlock, in.count - done);
    std::size_t i = 0;
    if (in.stride == 12 && avx2::have_avx2()) {
      bool nan_seen = false;
      i = avx2::transform_points(reinterpret_cast<const float*>(in.base + done * 12), n, w.data(),
                                 block[0].data(), bounds.low.data(), bounds.high.data(), nan_seen);
      if (nan_seen) bounds.finite = false;
    }
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
      const Lanes p = load4(in, done + i);
      const __m128 x = _mm_add_ps(dot3(w0, w4, w8, p), w12), y = _mm_add_ps(dot3(w1, w5, w9, p), w13),
                   z = _mm_add_ps(dot3(w2, w6, w10, p), w14);
      // The new value first: an unordered compare gives the second operand, the running one.
      lx = _mm_min_ps(x, lx);
      ly = _mm_min_ps(y, ly);
      lz = _mm_min_ps(z, lz);
      hx = _mm_max_ps(x, hx);
      hy = _mm_max_ps(y, hy);
      hz = _mm_max_ps(z, hz);
      nan = _mm_or_ps(nan, _mm_or_ps(_mm_cmpunord_ps(x, y), _mm_cmpunord_ps(z, z)));
      store4(block[i].data(), x, y, z);
    }
#endif
    for (; i < n; ++i) {
      const std::uint8_t* p = in.base + (done + i) * in.stride;
      const Vec3 v = transform_point(w, float_at(p, 0), float_at(p, 1), float_at(p, 2));
      block[i] = v;
      for (std::size_t a = 0; a < 3; ++a) {
        bounds.low[a] = std::min(bounds.low[a], v[a]);
        bounds.high[a] = std::max(bounds.high[a], v[a]);
        if (!std::isfinite(v[a])) bounds.finite = false;
      }
    }
    append_block(out, block, n);
    done += n;
  }
#if defined(__SSE2__)
  bounds.low = {lowest_lane(lx, bounds.low[0]), lowest_lane(ly, bounds.low[1]),
                lowest_lane(lz, bounds.low[2])};
  bounds.high = {highest_lane(hx, bounds.high[0]), highest_lane(hy, bounds.high[1]),
                 highest_lane(hz, bounds.high[2])};
  if (_mm_movemask_ps(nan) != 0) bounds.finite = false;
  for (std::size_t a = 0; a < 3; ++a)
    if (!std::isfinite(bounds.low[a]) || !std::isfinite(bounds.high[a])) bounds.finite = false;
#endif
}

void append_unit_directions(std::vector<Vec3>& out, FloatElements in, const Mat3& m, DirectionTally& tally) {
  std::array<Vec3, kBlock> block;
#if defined(__SSE2__)
  const __m128 m0 = _mm_set1_ps(m[0]), m1 = _mm_set1_ps(m[1]), m2 = _mm_set1_ps(m[2]), m3 = _mm_set1_ps(m[3]),
               m4 = _mm_set1_ps(m[4]), m5 = _mm_set1_ps(m[5]), m6 = _mm_set1_ps(m[6]), m7 = _mm_set1_ps(m[7]),
               m8 = _mm_set1_ps(m[8]);
  const __m128 one = _mm_set1_ps(1.0f), least = _mm_set1_ps(1e-12f),
               inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
  int seen = 0;  // lanes that were unit vectors (bit 0) and lanes that were not (bit 1)
#endif
  for (std::size_t done = 0; done < in.count;) {
    const std::size_t n = std::min(kBlock, in.count - done);
    std::size_t i = 0;
    if (in.stride == 12 && avx2::have_avx2()) {
      int lanes_seen = 0;
      i = avx2::unit_directions(reinterpret_cast<const float*>(in.base + done * 12), n, m.data(),
                                block[0].data(), lanes_seen);
      if (lanes_seen & 1) tally.any_unit = true;
      if (lanes_seen & 2) tally.any_zero = true;
    }
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
      const Lanes d = load4(in, done + i);
      const __m128 vx = dot3(m0, m1, m2, d), vy = dot3(m3, m4, m5, d), vz = dot3(m6, m7, m8, d);
      const __m128 len2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz));
      const __m128 usable = _mm_and_ps(_mm_cmpgt_ps(len2, least), _mm_cmplt_ps(len2, inf));
      const __m128 inv = _mm_div_ps(one, _mm_sqrt_ps(len2));
      const __m128 ux = _mm_mul_ps(vx, inv), uy = _mm_mul_ps(vy, inv), uz = _mm_mul_ps(vz, inv);
      const int lanes = _mm_movemask_ps(usable);
      seen |= (lanes != 0 ? 1 : 0) | (lanes != 0xF ? 2 : 0);
      store4(block[i].data(), _mm_and_ps(usable, ux), _mm_and_ps(usable, uy), _mm_and_ps(usable, uz));
    }
#endif
    for (; i < n; ++i) {
      const std::uint8_t* p = in.base + (done + i) * in.stride;
      const auto u = unit_direction(m, float_at(p, 0), float_at(p, 1), float_at(p, 2));
      block[i] = u.value_or(Vec3{0.0f, 0.0f, 0.0f});
      (u ? tally.any_unit : tally.any_zero) = true;
    }
    append_block(out, block, n);
    done += n;
  }
#if defined(__SSE2__)
  if (seen & 1) tally.any_unit = true;
  if (seen & 2) tally.any_zero = true;
#endif
}

void append_tangents(std::vector<std::array<float, 4>>& out, FloatElements in, const Mat3& m) {
  std::array<std::array<float, 4>, kBlock> block;
  for (std::size_t done = 0; done < in.count;) {
    const std::size_t n = std::min(kBlock, in.count - done);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = in.base + (done + i) * in.stride;
      const Vec3 u =
          unit_direction(m, float_at(p, 0), float_at(p, 1), float_at(p, 2)).value_or(Vec3{1, 0, 0});
      block[i] = {u[0], u[1], u[2], float_at(p, 3)};
    }
    append_block(out, block, n);
    done += n;
  }
}

void append_uvs(std::vector<std::array<float, 2>>& out, FloatElements in) {
  std::array<std::array<float, 2>, kBlock> block;
  for (std::size_t done = 0; done < in.count;) {
    const std::size_t n = std::min(kBlock, in.count - done);
    const std::uint8_t* from = in.base + done * in.stride;
    if (in.stride == 8) {
      std::memcpy(block.data(), from, n * 8);
    } else {
      for (std::size_t i = 0; i < n; ++i) std::memcpy(block[i].data(), from + i * in.stride, 8);
    }
    append_block(out, block, n);
    done += n;
  }
}

std::uint32_t append_offset_indices(std::vector<std::uint32_t>& out, const std::uint8_t* base,
                                    std::size_t stride, int width, std::size_t count, std::uint32_t offset) {
  std::array<std::uint32_t, 4 * kBlock> block;
  std::uint32_t largest = 0;
#if defined(__SSE2__)
  // Packed 16-bit indices eight at a time: their maximum through the signed compare with the
  // sign bit flipped, their widening by interleaving with zeros.
  const bool lanes = width == 2 && stride == 2;
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000)), zero = _mm_setzero_si128(),
                add = _mm_set1_epi32(static_cast<int>(offset));
  __m128i high = flip;  // 0 with its sign bit flipped
#endif
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(block.size(), count - done);
    const std::uint8_t* from = base + done * stride;
    std::size_t k = 0;
    if (width == 2 && stride == 2 && avx2::have_avx2())
      k = avx2::offset_indices16(from, n, offset, block.data(), largest);
#if defined(__SSE2__)
    if (lanes) {
      for (; k + 8 <= n; k += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k * 2));
        high = _mm_max_epi16(high, _mm_xor_si128(v, flip));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block.data() + k),
                         _mm_add_epi32(_mm_unpacklo_epi16(v, zero), add));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(block.data() + k + 4),
                         _mm_add_epi32(_mm_unpackhi_epi16(v, zero), add));
      }
    }
#endif
    const std::uint8_t* rest = from + k * stride;
    std::uint32_t* to = block.data() + k;
    if (width == 1)
      offset_indices<std::uint8_t>(rest, stride, n - k, offset, to, largest);
    else if (width == 2)
      offset_indices<std::uint16_t>(rest, stride, n - k, offset, to, largest);
    else
      offset_indices<std::uint32_t>(rest, stride, n - k, offset, to, largest);
    append_block(out, block, n);
    done += n;
  }
#if defined(__SSE2__)
  alignas(16) std::uint16_t h[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(h), _mm_xor_si128(high, flip));
  for (const std::uint16_t v : h) largest = std::max<std::uint32_t>(largest, v);
#endif
  return largest;
}

void append_index_run(std::vector<std::uint32_t>& out, std::uint32_t first, std::size_t count) {
  std::array<std::uint32_t, 4 * kBlock> block;
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(block.size(), count - done);
    for (std::size_t k = 0; k < n; ++k) block[k] = first + static_cast<std::uint32_t>(done + k);
    append_block(out, block, n);
    done += n;
  }
}

void normalize_positions_in_bounds(std::vector<Vec3>& positions, const Vec3& low, const Vec3& high) {
  // In double: the sums and differences of large 32-bit coordinates do not overflow there.
  const double lx = low[0], ly = low[1], lz = low[2], hx = high[0], hy = high[1], hz = high[2];
  const double extent = std::max({1e-4, hx - lx, hy - ly, hz - lz});
  const double cx = (lx + hx) * 0.5, cy = (ly + hy) * 0.5, cz = (lz + hz) * 0.5;
  const double scale = 1.0 / extent;
  float* f = positions.empty() ? nullptr : positions.front().data();
  const std::size_t floats = positions.size() * 3;
  const double centre[3] = {cx, cy, cz};
  std::size_t k = avx2::have_avx2() ? avx2::normalize_floats(f, floats, centre, scale) : 0;
#if defined(__SSE2__)
  // Twelve floats (four positions) are six pairs of doubles whose centres repeat every three.
  const __m128d c0 = _mm_setr_pd(cx, cy), c1 = _mm_setr_pd(cz, cx), c2 = _mm_setr_pd(cy, cz),
                s = _mm_set1_pd(scale);
  const auto pair = [&](__m128 two, __m128d c) {
    return _mm_cvtpd_ps(_mm_mul_pd(_mm_sub_pd(_mm_cvtps_pd(two), c), s));
  };
  const auto four = [&](__m128 v, __m128d lo_c, __m128d hi_c) {
    return _mm_movelh_ps(pair(v, lo_c), pair(_mm_movehl_ps(v, v), hi_c));
  };
  for (; k + 12 <= floats; k += 12) {
    _mm_storeu_ps(f + k, four(_mm_loadu_ps(f + k), c0, c1));
    _mm_storeu_ps(f + k + 4, four(_mm_loadu_ps(f + k + 4), c2, c0));
    _mm_storeu_ps(f + k + 8, four(_mm_loadu_ps(f + k + 8), c1, c2));
  }
#endif
  for (; k < floats; ++k) f[k] = static_cast<float>((f[k] - centre[k % 3]) * scale);
}

}  // namespace ostrel::model_asset
