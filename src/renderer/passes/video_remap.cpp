// The CPU remap of video frames onto the walls' pictures: the coordinate tables, the bilinear
// NV12 sampling with the colour conversion, and the worker threads that share the rows.
#include "renderer/passes/video_remap.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include <cstring>
#include <tuple>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "util/panic.h"

namespace ostrel::renderer {

namespace {

float wrap_unit(float x) { return x - std::floor(x); }

using DoubleMat4 = std::array<double, 16>;  // column by column, as Mat4

// The inverse of a 4 x 4 matrix by cofactors; all zeros when it has none.
DoubleMat4 inverse_of(const Mat4& m32) {
  DoubleMat4 m{};
  for (std::size_t i = 0; i < 16; ++i) m[i] = m32[i];
  DoubleMat4 inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0.0 || !std::isfinite(det)) return DoubleMat4{};
  for (double& v : inv) v /= det;
  return inv;
}

// The room point at clip (x, y, depth 0.5) of a view-projection's inverse, as a direction
// from the eye (the origin).
EquirectDir pixel_ray(const DoubleMat4& inv, double x, double y) {
  std::array<double, 4> p{};
  const std::array<double, 4> clip{x, y, 0.5, 1.0};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) p[r] += inv[c * 4 + r] * clip[c];
  if (p[3] == 0.0) return {0.0f, 0.0f, -1.0f};
  return {static_cast<float>(p[0] / p[3]), static_cast<float>(p[1] / p[3]), static_cast<float>(p[2] / p[3])};
}

// Equi-angular cubemap, 3 x 2 faces (left front right / down back up), with the decoders' axes
// and face rotations; the same steps as the sphere shader's.
EquirectUv direction_to_eac(EquirectDir d, const VideoParams& params, std::uint32_t width,
                            std::uint32_t height) {
  const float x = d.x, y = -d.y, z = -d.z;
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  float fu = 0, fv = 0, col = 0, row = 0;
  if (ax >= ay && ax >= az) {
    if (x > 0.0f) {  // right
      fu = -z / x, fv = y / x, col = 2;
    } else {  // left
      fu = -z / x, fv = -y / x, col = 0;
    }
  } else if (ay >= ax && ay >= az) {
    float uc = 0, vc = 0;
    if (y > 0.0f) {  // down
      uc = x / y, vc = -z / y, col = 0;
    } else {  // up
      uc = -x / y, vc = -z / y, col = 2;
    }
    fu = vc, fv = -uc, row = 1;
  } else {
    if (z > 0.0f) {  // front
      fu = x / z, fv = y / z, col = 1;
    } else {  // back
      const float uc = x / z, vc = -y / z;
      fu = -vc, fv = uc, col = 1, row = 1;
    }
  }
  constexpr float kTwoOverPi = 0.6366197723675814f;
  fu = kTwoOverPi * std::atan(fu) + 0.5f;
  fv = kTwoOverPi * std::atan(fv) + 0.5f;
  float eye_w = static_cast<float>(width), eye_h = static_cast<float>(height);
  if (params.stereo_mode == 1)
    eye_w = static_cast<float>(height), eye_h = static_cast<float>(width) * 0.5f;
  else if (params.stereo_mode == 2)
    eye_h = static_cast<float>(height) * 0.5f;
  const float pu = 1.0f / std::max(eye_w / 3.0f, 1.0f);
  const float pv = 1.0f / std::max(eye_h / 2.0f, 1.0f);
  const float uf = (col + pu + fu * (1.0f - 2.0f * pu)) / 3.0f;
  const float vf = (row + pv + fv * (1.0f - 2.0f * pv)) / 2.0f;
  if (params.stereo_mode == 1) return {vf * 0.5f + params.uv_u_offset, 1.0f - uf};
  if (params.stereo_mode == 2) return {uf, vf * 0.5f};
  return {uf, vf};
}

constexpr std::uint32_t kRemapRowsPerBand = 8;

}  // namespace

EquirectUv video_frame_coordinate(EquirectDir direction, const VideoParams& params, float content_zoom,
                                  std::uint32_t width, std::uint32_t height) {
  const EquirectDir d = apply_content_zoom(direction, content_zoom);
  if (params.projection_type == 1) return direction_to_eac(d, params, width, height);
  EquirectUv c = direction_to_equirect(d);
  c.u = wrap_unit(c.u + params.uv_u_offset);
  if (params.stereo_mode == 1)
    c.u *= 0.5f;
  else if (params.stereo_mode == 2)
    c.v *= 0.5f;
  return c;
}

EquirectDir wall_pixel_direction(const Mat4& mvp, std::uint32_t width, std::uint32_t height, float px,
                                 float py) {
  const double x = (px + 0.5) / width * 2.0 - 1.0;
  const double y = 1.0 - (py + 0.5) / height * 2.0;
  return pixel_ray(inverse_of(mvp), x, y);
}

TexelCoord texel_coord(EquirectUv uv, std::uint32_t width, std::uint32_t height) {
  const std::int64_t period = std::int64_t{width} * 256;
  std::int64_t x = std::llround(static_cast<double>(uv.u) * static_cast<double>(period)) % period;
  if (x < 0) x += period;
  // The footprint starts half a texel before the sampling point: [-128, period - 128).
  x -= 128;
  if (x >= period - 128) x -= period;
  const std::int64_t y = std::llround(static_cast<double>(uv.v) * height * 256.0) - 128;
  return {static_cast<std::int32_t>(x),
          static_cast<std::int32_t>(std::clamp<std::int64_t>(y, 0, (std::int64_t{height} - 1) * 256))};
}

bool Nv12View::assign(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return false;
  const std::size_t luma_bytes = std::size_t{width} * height;
  if (nv12.size() < luma_bytes + luma_bytes / 2) return false;
  luma_ = nv12.data();
  width_ = width;
  height_ = height;
  return true;
}

namespace {

// The shader's conversion of sampled values v in 0..1, here on byte values (255 v) that the
// bilinear sums hold scaled by 65536: R = 1.164383 (y - 0.0625) + 1.792741 (cr - 0.5), and so
// on, all times 255.
constexpr float kSumScale = 1.0f / 65536.0f;
constexpr float kLumaGain = 1.164383f * kSumScale;
constexpr float kLumaOffset = 1.164383f * 0.0625f * 255.0f;
constexpr float kChromaHalf = 0.5f * 255.0f;

// Where the bilinear footprint of one table entry lies in the planes: its rows (the lower one
// clamped to the last) and its columns (the right one wrapped round to the first).
struct Footprint {
  std::int32_t top = 0, bottom = 0;    // offsets of the luma rows
  std::int32_t left = 0, right = 0;    // luma columns
  std::int32_t ctop = 0, cbottom = 0;  // offsets of the chroma rows
  std::int32_t cleft = 0, cright = 0;  // offsets of the Cb bytes of the left and right pairs in a row
  std::int32_t fx = 0, fy = 0, cfx = 0, cfy = 0;  // weights of the right and lower texels, of 256
};

// The texel at `first` (-1 for the last, as the wrap across brings it) and the one right of it.
inline std::pair<std::int32_t, std::int32_t> wrapped_columns(std::int32_t first, std::int32_t width) {
  const std::int32_t left = first < 0 ? width - 1 : first;
  return {left, left + 1 == width ? 0 : left + 1};
}

inline Footprint footprint_of(TexelCoord c, std::int32_t width, std::int32_t height) {
  Footprint f;
  const std::int32_t row = c.y >> 8;
  f.top = row * width;
  f.bottom = std::min(row + 1, height - 1) * width;
  std::tie(f.left, f.right) = wrapped_columns(c.x >> 8, width);
  f.fx = c.x & 255;
  f.fy = c.y & 255;
  // Chroma at half size: the same point, measured from the first chroma texel's centre.
  const std::int32_t cx = ((c.x + 128) >> 1) - 128;
  const std::int32_t cy = std::clamp(((c.y + 128) >> 1) - 128, 0, (height / 2 - 1) * 256);
  const std::int32_t crow = cy >> 8;
  f.ctop = crow * width;
  f.cbottom = std::min(crow + 1, height / 2 - 1) * width;
  const auto [cl, cr] = wrapped_columns(cx >> 8, width / 2);
  f.cleft = cl * 2;
  f.cright = cr * 2;
  f.cfx = cx & 255;
  f.cfy = cy & 255;
  return f;
}

inline std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::nearbyint(std::min(std::max(value, 0.0f), 255.0f)));
}

void remap_plain(const Nv12View& frame, std::span<const TexelCoord> coords, std::uint8_t* out,
                 PixelOrder order) {
  const auto w = static_cast<std::int32_t>(frame.width());
  const auto h = static_cast<std::int32_t>(frame.height());
  const std::uint8_t* luma = frame.luma();
  const std::uint8_t* chroma = frame.chroma();
  const int red_at = order == PixelOrder::Rgba ? 0 : 2;
  const auto lerp2 = [](std::int32_t tl, std::int32_t tr, std::int32_t bl, std::int32_t br, std::int32_t fx,
                        std::int32_t fy) {
    const std::int32_t top = tl * (256 - fx) + tr * fx;
    const std::int32_t bottom = bl * (256 - fx) + br * fx;
    return static_cast<float>(top * (256 - fy) + bottom * fy);
  };
  for (const TexelCoord c : coords) {
    const Footprint f = footprint_of(c, w, h);
    const float y = kLumaGain * lerp2(luma[f.top + f.left], luma[f.top + f.right], luma[f.bottom + f.left],
                                      luma[f.bottom + f.right], f.fx, f.fy) -
                    kLumaOffset;
    const auto chroma_at = [&](std::int32_t k) {
      return lerp2(chroma[f.ctop + f.cleft + k], chroma[f.ctop + f.cright + k],
                   chroma[f.cbottom + f.cleft + k], chroma[f.cbottom + f.cright + k], f.cfx, f.cfy);
    };
    const float u = chroma_at(0) * kSumScale - kChromaHalf;
    const float v = chroma_at(1) * kSumScale - kChromaHalf;
    out[red_at] = to_byte(y + 1.792741f * v);
    out[1] = to_byte(y - 0.213249f * u - 0.532909f * v);
    out[2 - red_at] = to_byte(y + 2.112402f * u);
    out[3] = 255;
    out += 4;
  }
}

#if defined(__x86_64__)
#define OSTREL_REMAP_AVX2 __attribute__((target("avx2,fma")))
// a (256 - w) + b w in each lane.
OSTREL_REMAP_AVX2 inline __m256i weigh(__m256i a, __m256i b, __m256i w) {
  return _mm256_add_epi32(_mm256_mullo_epi32(a, _mm256_sub_epi32(_mm256_set1_epi32(256), w)),
                          _mm256_mullo_epi32(b, w));
}
// Byte `shift` / 8 of each lane.
OSTREL_REMAP_AVX2 inline __m256i byte_of(__m256i v, int shift) {
  return _mm256_and_si256(_mm256_srl_epi32(v, _mm_cvtsi32_si128(shift)), _mm256_set1_epi32(255));
}
// Clamped to 0..255 and rounded to the nearest integer.
OSTREL_REMAP_AVX2 inline __m256i to_bytes(__m256 x) {
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

// The four-byte words the gathers below take for eight entries of which some lie at a plane's
// side (where a word would reach across it), made one by one with the wrap across: the luma
// rows' left and right texels in bytes 2 and 3, the chroma rows' left and right pairs in bytes
// 0-1 and 2-3.
OSTREL_REMAP_AVX2 void side_words(const Nv12View& frame, const TexelCoord* coords, __m256i& luma_top,
                                  __m256i& luma_bottom, __m256i& chroma_top, __m256i& chroma_bottom) {
  const auto w = static_cast<std::int32_t>(frame.width());
  const auto h = static_cast<std::int32_t>(frame.height());
  const std::uint8_t* luma = frame.luma();
  const std::uint8_t* chroma = frame.chroma();
  alignas(32) std::array<std::array<std::uint32_t, 8>, 4> words{};
  const auto luma_word = [&](std::int32_t row, const Footprint& f) {
    return std::uint32_t{luma[row + f.left]} << 16 | std::uint32_t{luma[row + f.right]} << 24;
  };
  const auto chroma_word = [&](std::int32_t row, const Footprint& f) {
    return std::uint32_t{chroma[row + f.cleft]} | std::uint32_t{chroma[row + f.cleft + 1]} << 8 |
           std::uint32_t{chroma[row + f.cright]} << 16 | std::uint32_t{chroma[row + f.cright + 1]} << 24;
  };
  for (std::size_t k = 0; k < 8; ++k) {
    const Footprint f = footprint_of(coords[k], w, h);
    words[0][k] = luma_word(f.top, f);
    words[1][k] = luma_word(f.bottom, f);
    words[2][k] = chroma_word(f.ctop, f);
    words[3][k] = chroma_word(f.cbottom, f);
  }
  luma_top = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[0].data()));
  luma_bottom = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[1].data()));
  chroma_top = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[2].data()));
  chroma_bottom = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[3].data()));
}

// Eight entries at a time: the footprints' four-byte rows gathered, weighed and converted in
// vector registers. A luma word is gathered from two texels before the footprint's left one,
// so that it never reaches past the plane's end.
OSTREL_REMAP_AVX2 void remap_avx2(const Nv12View& frame, std::span<const TexelCoord> coords,
                                  std::uint8_t* out, PixelOrder order) {
  const auto w = static_cast<std::int32_t>(frame.width());
  const auto h = static_cast<std::int32_t>(frame.height());
  const auto* luma = reinterpret_cast<const int*>(frame.luma());
  const auto* chroma = reinterpret_cast<const int*>(frame.chroma());
  const __m256i width = _mm256_set1_epi32(w);
  const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2), c128 = _mm256_set1_epi32(128);
  const __m256i byte = _mm256_set1_epi32(255), zero_i = _mm256_setzero_si256(),
                minus_one = _mm256_set1_epi32(-1);
  const __m256i last_row = _mm256_set1_epi32(h - 1), last_chroma_row = _mm256_set1_epi32(h / 2 - 1);
  const __m256i last_luma_start = _mm256_set1_epi32(w - 2), last_pair_start = _mm256_set1_epi32(w / 2 - 2);
  const __m256i cy_max = _mm256_set1_epi32((h / 2 - 1) * 256);
  const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256 gain = _mm256_set1_ps(kLumaGain), offset = _mm256_set1_ps(kLumaOffset);
  const __m256 scale = _mm256_set1_ps(kSumScale), half = _mm256_set1_ps(kChromaHalf);
  const __m256 rv = _mm256_set1_ps(1.792741f), gu = _mm256_set1_ps(-0.213249f),
               gv = _mm256_set1_ps(-0.532909f), bu = _mm256_set1_ps(2.112402f);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const bool rgba = order == PixelOrder::Rgba;
  std::size_t i = 0;
  const std::size_t n = coords.size();
  for (; i + 8 <= n; i += 8) {
    // x and y of eight entries, split out of their pairs.
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&coords[i]));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&coords[i + 4]));
    const __m256i a = _mm256_permutevar8x32_epi32(lo, split), b = _mm256_permutevar8x32_epi32(hi, split);
    const __m256i x = _mm256_permute2x128_si256(a, b, 0x20), y = _mm256_permute2x128_si256(a, b, 0x31);

    const __m256i fx = _mm256_and_si256(x, byte), fy = _mm256_and_si256(y, byte);
    const __m256i row = _mm256_srai_epi32(y, 8), column = _mm256_srai_epi32(x, 8);
    const __m256i top = _mm256_mullo_epi32(row, width);
    const __m256i bottom = _mm256_mullo_epi32(_mm256_min_epi32(_mm256_add_epi32(row, one), last_row), width);

    const __m256i cx = _mm256_sub_epi32(_mm256_srai_epi32(_mm256_add_epi32(x, c128), 1), c128);
    const __m256i cy = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_sub_epi32(_mm256_srai_epi32(_mm256_add_epi32(y, c128), 1), c128), zero_i),
        cy_max);
    const __m256i cfx = _mm256_and_si256(cx, byte), cfy = _mm256_and_si256(cy, byte);
    const __m256i crow = _mm256_srai_epi32(cy, 8), pair = _mm256_srai_epi32(cx, 8);
    const __m256i ctop = _mm256_mullo_epi32(crow, width);
    const __m256i cbottom =
        _mm256_mullo_epi32(_mm256_min_epi32(_mm256_add_epi32(crow, one), last_chroma_row), width);

    // A word that would reach across a side (or off the plane) is made with the wrap instead.
    const __m256i sides = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi32(two, column), _mm256_cmpgt_epi32(column, last_luma_start)),
        _mm256_or_si256(_mm256_cmpgt_epi32(zero_i, pair), _mm256_cmpgt_epi32(pair, last_pair_start)));
    __m256i lt, lb, ct, cb;
    if (_mm256_testz_si256(sides, minus_one)) {
      const __m256i luma_at = _mm256_sub_epi32(column, two);
      lt = _mm256_i32gather_epi32(luma, _mm256_add_epi32(top, luma_at), 1);
      lb = _mm256_i32gather_epi32(luma, _mm256_add_epi32(bottom, luma_at), 1);
      const __m256i chroma_at = _mm256_slli_epi32(pair, 1);
      ct = _mm256_i32gather_epi32(chroma, _mm256_add_epi32(ctop, chroma_at), 1);
      cb = _mm256_i32gather_epi32(chroma, _mm256_add_epi32(cbottom, chroma_at), 1);
    } else {
      side_words(frame, &coords[i], lt, lb, ct, cb);
    }
    const __m256i luma_top = weigh(byte_of(lt, 16), byte_of(lt, 24), fx);
    const __m256i luma_bottom = weigh(byte_of(lb, 16), byte_of(lb, 24), fx);
    const __m256i luma_sum = weigh(luma_top, luma_bottom, fy);
    const __m256i cb_sum =
        weigh(weigh(byte_of(ct, 0), byte_of(ct, 16), cfx), weigh(byte_of(cb, 0), byte_of(cb, 16), cfx), cfy);
    const __m256i cr_sum =
        weigh(weigh(byte_of(ct, 8), byte_of(ct, 24), cfx), weigh(byte_of(cb, 8), byte_of(cb, 24), cfx), cfy);

    const __m256 yv = _mm256_fmsub_ps(_mm256_cvtepi32_ps(luma_sum), gain, offset);
    const __m256 u = _mm256_fmsub_ps(_mm256_cvtepi32_ps(cb_sum), scale, half);
    const __m256 v = _mm256_fmsub_ps(_mm256_cvtepi32_ps(cr_sum), scale, half);
    const __m256i r = to_bytes(_mm256_fmadd_ps(rv, v, yv));
    const __m256i g = to_bytes(_mm256_fmadd_ps(gv, v, _mm256_fmadd_ps(gu, u, yv)));
    const __m256i bl = to_bytes(_mm256_fmadd_ps(bu, u, yv));
    const __m256i first = rgba ? r : bl, third = rgba ? bl : r;
    const __m256i px = _mm256_or_si256(_mm256_or_si256(first, _mm256_slli_epi32(g, 8)),
                                       _mm256_or_si256(_mm256_slli_epi32(third, 16), alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 4), px);
  }
  remap_plain(frame, coords.subspan(i), out + i * 4, order);
}

bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

}  // namespace

void remap_pixels(const Nv12View& frame, std::span<const TexelCoord> coords, std::uint8_t* out,
                  PixelOrder order) {
#if defined(__x86_64__)
  static const bool avx2 = has_avx2();
  if (avx2) return remap_avx2(frame, coords, out, order);
#endif
  remap_plain(frame, coords, out, order);
}

// ---- Worker threads ------------------------------------------------------------------------------

RowWorkers::RowWorkers(unsigned extra_threads) {
  for (unsigned i = 0; i < extra_threads; ++i)
    threads_.emplace_back(spawn_thread(fmt::format("video_remap_{}", i), [this] { worker_loop(); }));
}

RowWorkers::~RowWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();
}

unsigned RowWorkers::default_extra_threads() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, 8u) - 1;
}

void RowWorkers::run(std::uint32_t rows, const std::function<void(std::uint32_t, std::uint32_t)>& rows_fn) {
  if (rows == 0) return;
  if (threads_.empty() || rows <= kRemapRowsPerBand) {
    rows_fn(0, rows);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    job_ = &rows_fn;
    rows_ = rows;
    next_row_ = 0;
    busy_ = static_cast<unsigned>(threads_.size());
    ++generation_;
  }
  wake_.notify_all();
  take_bands();
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
}

void RowWorkers::take_bands() {
  for (;;) {
    std::uint32_t first = 0;
    const std::function<void(std::uint32_t, std::uint32_t)>* job = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (next_row_ >= rows_) return;
      first = next_row_;
      next_row_ = std::min(rows_, first + kRemapRowsPerBand);
      job = job_;
    }
    (*job)(first, std::min(rows_, first + kRemapRowsPerBand));
  }
}

void RowWorkers::worker_loop() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    take_bands();
    std::lock_guard lock(mutex_);
    if (--busy_ == 0) finished_.notify_one();
  }
}

// ---- Wall tables ---------------------------------------------------------------------------------

bool update_wall_table(WallTable& table, const WallView& view, RowWorkers& workers) {
  const std::size_t pixels = std::size_t{view.width} * view.height;
  if (table.view == view && table.coords.size() == pixels) return false;
  table.view = view;
  table.coords.resize(pixels);
  const DoubleMat4 inv = inverse_of(view.mvp);
  const double sx = 2.0 / view.width, sy = 2.0 / view.height;
  workers.run(view.height, [&](std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t py = first; py < end; ++py) {
      const double y = 1.0 - (py + 0.5) * sy;
      TexelCoord* out = table.coords.data() + std::size_t{py} * view.width;
      for (std::uint32_t px = 0; px < view.width; ++px) {
        const EquirectDir d = pixel_ray(inv, (px + 0.5) * sx - 1.0, y);
        out[px] = texel_coord(
            video_frame_coordinate(d, view.params, view.content_zoom, view.frame_width, view.frame_height),
            view.frame_width, view.frame_height);
      }
    }
  });
  return true;
}

void remap_wall(const Nv12View& frame, const WallTable& table, std::span<std::uint8_t> out, PixelOrder order,
                RowWorkers& workers) {
  const WallRemap one{&table, out};
  remap_walls(frame, std::span(&one, 1), order, workers);
}

void remap_walls(const Nv12View& frame, std::span<const WallRemap> walls, PixelOrder order,
                 RowWorkers& workers) {
  // The walls' rows one after the other; a wall whose table or picture does not fit is left out.
  std::vector<WallRemap> fitting;
  std::vector<std::uint32_t> first_row{0};
  for (const auto& wall : walls) {
    const WallTable& t = *wall.table;
    if (wall.out.size() < t.coords.size() * 4 || frame.width() != t.view.frame_width ||
        frame.height() != t.view.frame_height || t.coords.size() != std::size_t{t.view.width} * t.view.height)
      continue;
    fitting.push_back(wall);
    first_row.push_back(first_row.back() + t.view.height);
  }
  workers.run(first_row.back(), [&](std::uint32_t first, std::uint32_t end) {
    std::size_t k = 0;
    for (std::uint32_t row = first; row < end;) {
      while (row >= first_row[k + 1]) ++k;
      const WallTable& t = *fitting[k].table;
      const std::uint32_t w = t.view.width;
      const std::uint32_t local = row - first_row[k];
      const std::uint32_t rows = std::min(end, first_row[k + 1]) - row;
      const std::span<const TexelCoord> coords(t.coords.data() + std::size_t{local} * w,
                                               std::size_t{rows} * w);
      remap_pixels(frame, coords, fitting[k].out.data() + std::size_t{local} * w * 4, order);
      row += rows;
    }
  });
}

}  // namespace ostrel::renderer
