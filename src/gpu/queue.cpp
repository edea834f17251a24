// The queue: buffer and texture uploads, submission, and read-back.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace ostrel::gpu {

// ---- Queue -----------------------------------------------------------------------------------------

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) {
  if (!buffer) {
    device_->report_error("write to an empty buffer handle");
    return;
  }
  if (offset > buffer.size() || data.size() > buffer.size() - offset) {
    device_->report_error(fmt::format("write of {} bytes at {} lies outside buffer \"{}\" of {} bytes",
                                      data.size(), offset, buffer.label(), buffer.size()));
    return;
  }
  if (data.empty()) return;
  glNamedBufferSubData(buffer.gl_name(), static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(data.size()),
                       data.data());
}

expected<void, std::string> Queue::write_texture(const Texture& texture, std::span<const std::byte> data,
                                                 std::uint32_t x, std::uint32_t y, Extent2d size,
                                                 std::optional<ChannelOrder> order) {
  if (!texture) return unexpected(std::string("upload into an empty texture handle"));
  if (texture.is_window_back_buffer())
    return unexpected(
        fmt::format("texture \"{}\" is a window's back buffer and takes no uploads", texture.label()));
  const Extent2d full = texture.size();
  if (x > full.width || y > full.height || size.width > full.width - x || size.height > full.height - y)
    return unexpected(fmt::format("upload of {} x {} at ({}, {}) lies outside texture \"{}\" of {} x {}",
                                  size.width, size.height, x, y, texture.label(), full.width, full.height));
  const std::uint64_t needed =
      std::uint64_t{size.width} * std::uint64_t{size.height} * bytes_per_pixel(texture.format());
  if (data.size() < needed)
    return unexpected(fmt::format("upload into texture \"{}\" needs {} bytes for {} x {} pixels, got {}",
                                  texture.label(), needed, size.width, size.height, data.size()));
  if (size.width == 0 || size.height == 0) return {};
  auto info = detail::format_info(texture.format());
  const bool four_bytes =
      info.pixel_type == GL_UNSIGNED_BYTE && (info.pixel_format == GL_RGBA || info.pixel_format == GL_BGRA);
  if (order && four_bytes) info.pixel_format = *order == ChannelOrder::Rgba ? GL_RGBA : GL_BGRA;
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTextureSubImage2D(texture.gl_name(), 0, static_cast<GLint>(x), static_cast<GLint>(y),
                      static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), info.pixel_format,
                      info.pixel_type, data.data());
  return {};
}

void Queue::submit(CommandEncoder&& encoder) {
  (void)encoder;
  glFlush();
}

std::vector<std::uint8_t> Queue::read_texture(const Texture& texture) {
  if (!texture || is_depth(texture.format())) return {};
  const Extent2d size = texture.size();
  std::vector<std::uint8_t> out(std::size_t{size.width} * size.height * bytes_per_pixel(texture.format()));
  auto info = detail::format_info(texture.format());
  if (texture.format() == TextureFormat::Bgra8Unorm || texture.format() == TextureFormat::Bgra8UnormSrgb)
    info.pixel_format = GL_RGBA;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  if (texture.is_window_back_buffer()) {
    // The back buffer's row 0 is its bottom row: read it as it is, then turn the rows over.
    glNamedFramebufferReadBuffer(0, GL_BACK);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadnPixels(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height),
                  info.pixel_format, info.pixel_type, static_cast<GLsizei>(out.size()), out.data());
    const std::size_t row = std::size_t{size.width} * bytes_per_pixel(texture.format());
    std::vector<std::uint8_t> swap(row);
    for (std::uint32_t y = 0; y < size.height / 2; ++y) {
      std::uint8_t* top = out.data() + y * row;
      std::uint8_t* bottom = out.data() + (size.height - 1 - y) * row;
      std::memcpy(swap.data(), top, row);
      std::memcpy(top, bottom, row);
      std::memcpy(bottom, swap.data(), row);
    }
    return out;
  }
  glGetTextureImage(texture.gl_name(), 0, info.pixel_format, info.pixel_type,
                    static_cast<GLsizei>(out.size()), out.data());
  return out;
}

namespace {

// Rows are read in bands of about this many bytes: a band stays in the core's cache while its
// red and blue bytes trade places, so the frame passes through memory once. The driver's own
// B G R A read converts pixel by pixel and takes several times a plain copy.
constexpr std::size_t kReadBandBytes = 256 * 1024;

// R G B A bytes become B G R A in place (four-byte pixels, tightly packed).
void swap_red_and_blue_portable(std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {  // four pixels at a time, which compilers turn into vector code
    std::uint32_t w[4];
    std::memcpy(w, p + i, sizeof w);
    for (std::uint32_t& x : w) x = (x & 0xff00ff00u) | ((x >> 16) & 0xffu) | ((x & 0xffu) << 16);
    std::memcpy(p + i, w, sizeof w);
  }
  for (; i + 4 <= n; i += 4) std::swap(p[i], p[i + 2]);
}

#if defined(__x86_64__) || defined(__i386__)
// The same with one byte shuffle per four pixels, several times faster than the shifts and
// masks, on processors that have it (nearly all that run this program).
__attribute__((target("ssse3"))) void swap_red_and_blue_ssse3(std::uint8_t* p, std::size_t n) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(at, _mm_shuffle_epi8(_mm_loadu_si128(at), order));
  }
  swap_red_and_blue_portable(p + i, n - i);
}

void swap_red_and_blue(std::uint8_t* p, std::size_t n) {
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3)
    swap_red_and_blue_ssse3(p, n);
  else
    swap_red_and_blue_portable(p, n);
}
#else
void swap_red_and_blue(std::uint8_t* p, std::size_t n) { swap_red_and_blue_portable(p, n); }
#endif

}  // namespace

expected<void, std::string> Queue::read_texture_bgra_into(const Texture& texture,
                                                          std::span<std::uint8_t> out) {
  if (!texture) return unexpected(std::string("read-back of an empty texture handle"));
  if (texture.is_window_back_buffer())
    return unexpected(fmt::format("texture \"{}\" is a window's back buffer", texture.label()));
  const TextureFormat f = texture.format();
  if (f != TextureFormat::Bgra8Unorm && f != TextureFormat::Bgra8UnormSrgb &&
      f != TextureFormat::Rgba8Unorm && f != TextureFormat::Rgba8UnormSrgb)
    return unexpected(
        fmt::format("texture \"{}\" of format {} has no B G R A read-back", texture.label(), format_name(f)));
  const Extent2d size = texture.size();
  const std::size_t row_bytes = std::size_t{size.width} * 4;
  const std::size_t needed = row_bytes * size.height;
  if (out.size() < needed)
    return unexpected(fmt::format("read-back of texture \"{}\" needs {} bytes, got {}", texture.label(),
                                  needed, out.size()));
  wait_idle();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  while (glGetError() != GL_NO_ERROR) {
  }  // what an earlier call left is not this read's
  // Every format here is stored R G B A (see format_info): each band is read as it is stored,
  // then turned into B G R A while it is still in the cache. Rows are stored top first already
  // (see the layer's conventions): no flip.
  const std::uint32_t band_rows = static_cast<std::uint32_t>(std::clamp<std::size_t>(
      kReadBandBytes / std::max<std::size_t>(row_bytes, 1), 1, std::max<std::uint32_t>(size.height, 1)));
  for (std::uint32_t y = 0; y < size.height; y += band_rows) {
    const std::uint32_t rows = std::min(band_rows, size.height - y);
    std::uint8_t* band = out.data() + std::size_t{y} * row_bytes;
    const std::size_t band_bytes = std::size_t{rows} * row_bytes;
    glGetTextureSubImage(texture.gl_name(), 0, 0, static_cast<GLint>(y), 0, static_cast<GLsizei>(size.width),
                         static_cast<GLsizei>(rows), 1, GL_RGBA, GL_UNSIGNED_BYTE,
                         static_cast<GLsizei>(band_bytes), band);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
      return unexpected(
          fmt::format("read-back of texture \"{}\" failed (GL error 0x{:04x})", texture.label(), error));
    swap_red_and_blue(band, band_bytes);
  }
  return {};
}

std::vector<std::byte> Queue::read_buffer(const Buffer& buffer) {
  if (!buffer) return {};
  std::vector<std::byte> out(buffer.size());
  if (!out.empty())
    glGetNamedBufferSubData(buffer.gl_name(), 0, static_cast<GLsizeiptr>(out.size()), out.data());
  return out;
}

void Queue::wait_idle() { glFinish(); }

}  // namespace ostrel::gpu
