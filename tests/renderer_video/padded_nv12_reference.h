// The sampling the walls' CPU remap did before it read frames in place, kept as the reference
// its output must match byte for byte: each frame copied into rows with a leading and trailing
// copy of their edge texels (the wrap across) and one more row repeating the last (the clamp
// down), then sampled without any edge tests, by the same integer weights and colour steps.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "renderer/passes/video_remap.h"

namespace ostrel::renderer::padded_reference {

class PaddedNv12 {
 public:
  void assign(std::span<const std::uint8_t> nv12, std::uint32_t width, std::uint32_t height) {
    width_ = width;
    height_ = height;
    const std::size_t luma_bytes = std::size_t{width} * height;
    const std::size_t ls = luma_stride(), cs = chroma_stride();
    const std::uint32_t ch = height / 2;
    bytes_.assign(ls * (height + 1) + cs * (ch + 1) + 8, 0);
    std::uint8_t* luma_out = bytes_.data();
    std::uint8_t* chroma_out = luma_out + ls * (height + 1);
    for (std::uint32_t r = 0; r <= height; ++r) {
      const std::uint8_t* row = nv12.data() + std::size_t{std::min(r, height - 1)} * width;
      std::uint8_t* out = luma_out + std::size_t{r} * ls;
      out[0] = row[width - 1];
      std::memcpy(out + 1, row, width);
      out[width + 1] = row[0];
      out[width + 2] = row[1];
    }
    for (std::uint32_t y = 0; y <= ch; ++y) {
      const std::uint8_t* row = nv12.data() + luma_bytes + std::size_t{std::min(y, ch - 1)} * width;
      std::uint8_t* out = chroma_out + std::size_t{y} * cs;
      out[0] = row[width - 2];
      out[1] = row[width - 1];
      std::memcpy(out + 2, row, width);
      out[width + 2] = row[0];
      out[width + 3] = row[1];
    }
  }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t luma_stride() const { return std::size_t{width_} + 4; }
  std::size_t chroma_stride() const { return std::size_t{width_} + 4; }
  const std::uint8_t* luma() const { return bytes_.data(); }
  const std::uint8_t* chroma() const { return bytes_.data() + luma_stride() * (height_ + 1); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

// The shader's conversion of sampled values v in 0..1, here on byte values (255 v) that the
// bilinear sums hold scaled by 65536: R = 1.164383 (y - 0.0625) + 1.792741 (cr - 0.5), and so
// on, all times 255.
constexpr float kSumScale = 1.0f / 65536.0f;
constexpr float kLumaGain = 1.164383f * kSumScale;
constexpr float kLumaOffset = 1.164383f * 0.0625f * 255.0f;
constexpr float kChromaHalf = 0.5f * 255.0f;

// Where the bilinear footprint of one table entry lies in the padded planes.
struct Footprint {
  std::int32_t luma = 0;                          // offset of the top-left texel in the luma bytes
  std::int32_t chroma = 0;                        // offset of the top-left pair in the chroma bytes
  std::int32_t fx = 0, fy = 0, cfx = 0, cfy = 0;  // weights of the right and lower texels, of 256
};

inline Footprint footprint_of(TexelCoord c, std::int32_t luma_stride, std::int32_t chroma_stride,
                              std::int32_t chroma_y_max) {
  Footprint f;
  f.luma = (c.y >> 8) * luma_stride + (c.x >> 8) + 1;
  f.fx = c.x & 255;
  f.fy = c.y & 255;
  // Chroma at half size: the same point, measured from the first chroma texel's centre.
  const std::int32_t cx = ((c.x + 128) >> 1) - 128;
  const std::int32_t cy = std::clamp(((c.y + 128) >> 1) - 128, 0, chroma_y_max);
  f.chroma = (cy >> 8) * chroma_stride + ((cx >> 8) + 1) * 2;
  f.cfx = cx & 255;
  f.cfy = cy & 255;
  return f;
}

inline std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::nearbyint(std::min(std::max(value, 0.0f), 255.0f)));
}

inline void remap_plain(const PaddedNv12& frame, std::span<const TexelCoord> coords, std::uint8_t* out,
                        PixelOrder order) {
  const auto ls = static_cast<std::int32_t>(frame.luma_stride());
  const auto cs = static_cast<std::int32_t>(frame.chroma_stride());
  const std::int32_t chroma_y_max = (static_cast<std::int32_t>(frame.height()) / 2 - 1) * 256;
  const std::uint8_t* luma = frame.luma();
  const std::uint8_t* chroma = frame.chroma();
  const int red_at = order == PixelOrder::Rgba ? 0 : 2;
  for (const TexelCoord c : coords) {
    const Footprint f = footprint_of(c, ls, cs, chroma_y_max);
    const auto lerp2 = [](const std::uint8_t* p, std::int32_t stride, std::int32_t step, std::int32_t fx,
                          std::int32_t fy) {
      const std::int32_t top = p[0] * (256 - fx) + p[step] * fx;
      const std::int32_t bottom = p[stride] * (256 - fx) + p[stride + step] * fx;
      return static_cast<float>(top * (256 - fy) + bottom * fy);
    };
    const float y = kLumaGain * lerp2(luma + f.luma, ls, 1, f.fx, f.fy) - kLumaOffset;
    const float u = lerp2(chroma + f.chroma, cs, 2, f.cfx, f.cfy) * kSumScale - kChromaHalf;
    const float v = lerp2(chroma + f.chroma + 1, cs, 2, f.cfx, f.cfy) * kSumScale - kChromaHalf;
    out[red_at] = to_byte(y + 1.792741f * v);
    out[1] = to_byte(y - 0.213249f * u - 0.532909f * v);
    out[2 - red_at] = to_byte(y + 2.112402f * u);
    out[3] = 255;
    out += 4;
  }
}

#if defined(__x86_64__)
#define OSTREL_PADDED_REFERENCE_AVX2 __attribute__((target("avx2,fma")))
// a (256 - w) + b w in each lane.
OSTREL_PADDED_REFERENCE_AVX2 inline __m256i weigh(__m256i a, __m256i b, __m256i w) {
  return _mm256_add_epi32(_mm256_mullo_epi32(a, _mm256_sub_epi32(_mm256_set1_epi32(256), w)),
                          _mm256_mullo_epi32(b, w));
}
// Byte `shift` / 8 of each lane.
OSTREL_PADDED_REFERENCE_AVX2 inline __m256i byte_of(__m256i v, int shift) {
  return _mm256_and_si256(_mm256_srl_epi32(v, _mm_cvtsi32_si128(shift)), _mm256_set1_epi32(255));
}
// Clamped to 0..255 and rounded to the nearest integer.
OSTREL_PADDED_REFERENCE_AVX2 inline __m256i to_bytes(__m256 x) {
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(x, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

// Eight entries at a time: the footprints' four-byte rows gathered, weighed and converted in
// vector registers.
OSTREL_PADDED_REFERENCE_AVX2 inline void remap_avx2(const PaddedNv12& frame,
                                                    std::span<const TexelCoord> coords, std::uint8_t* out,
                                                    PixelOrder order) {
  const auto ls = static_cast<std::int32_t>(frame.luma_stride());
  const auto cs = static_cast<std::int32_t>(frame.chroma_stride());
  const std::int32_t chroma_y_max = (static_cast<std::int32_t>(frame.height()) / 2 - 1) * 256;
  const auto* luma = reinterpret_cast<const int*>(frame.luma());
  const auto* chroma = reinterpret_cast<const int*>(frame.chroma());
  const __m256i luma_stride = _mm256_set1_epi32(ls), chroma_stride = _mm256_set1_epi32(cs);
  const __m256i one = _mm256_set1_epi32(1), c128 = _mm256_set1_epi32(128);
  const __m256i byte = _mm256_set1_epi32(255), zero_i = _mm256_setzero_si256();
  const __m256i cy_max = _mm256_set1_epi32(chroma_y_max);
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
    const __m256i luma_at = _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(y, 8), luma_stride),
                                             _mm256_add_epi32(_mm256_srai_epi32(x, 8), one));
    const __m256i lt = _mm256_i32gather_epi32(luma, luma_at, 1);
    const __m256i lb = _mm256_i32gather_epi32(luma, _mm256_add_epi32(luma_at, luma_stride), 1);
    const __m256i luma_top = weigh(byte_of(lt, 0), byte_of(lt, 8), fx);
    const __m256i luma_bottom = weigh(byte_of(lb, 0), byte_of(lb, 8), fx);
    const __m256i luma_sum = weigh(luma_top, luma_bottom, fy);

    const __m256i cx = _mm256_sub_epi32(_mm256_srai_epi32(_mm256_add_epi32(x, c128), 1), c128);
    const __m256i cy = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_sub_epi32(_mm256_srai_epi32(_mm256_add_epi32(y, c128), 1), c128), zero_i),
        cy_max);
    const __m256i cfx = _mm256_and_si256(cx, byte), cfy = _mm256_and_si256(cy, byte);
    const __m256i chroma_at =
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_srai_epi32(cy, 8), chroma_stride),
                         _mm256_slli_epi32(_mm256_add_epi32(_mm256_srai_epi32(cx, 8), one), 1));
    const __m256i ct = _mm256_i32gather_epi32(chroma, chroma_at, 1);
    const __m256i cb = _mm256_i32gather_epi32(chroma, _mm256_add_epi32(chroma_at, chroma_stride), 1);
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

inline bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#endif

inline void remap_pixels(const PaddedNv12& frame, std::span<const TexelCoord> coords, std::uint8_t* out,
                         PixelOrder order) {
#if defined(__x86_64__)
  static const bool avx2 = has_avx2();
  if (avx2) return remap_avx2(frame, coords, out, order);
#endif
  remap_plain(frame, coords, out, order);
}

}  // namespace ostrel::renderer::padded_reference
