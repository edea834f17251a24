// The queue: buffer and texture uploads, submission, and read-back.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"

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
                                                 std::uint32_t x, std::uint32_t y, Extent2d size) {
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
  const auto info = detail::format_info(texture.format());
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
  const std::size_t needed = std::size_t{size.width} * size.height * 4;
  if (out.size() < needed)
    return unexpected(fmt::format("read-back of texture \"{}\" needs {} bytes, got {}", texture.label(),
                                  needed, out.size()));
  wait_idle();
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  while (glGetError() != GL_NO_ERROR) {
  }  // what an earlier call left is not this read's
  // Rows are stored top first already (see the layer's conventions): one read, no flip.
  glGetTextureImage(texture.gl_name(), 0, GL_BGRA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(needed),
                    out.data());
  if (const GLenum error = glGetError(); error != GL_NO_ERROR)
    return unexpected(
        fmt::format("read-back of texture \"{}\" failed (GL error 0x{:04x})", texture.label(), error));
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
