// The per-format readers behind decode_image. Each reads the header or the whole picture from
// memory; a reader may return a picture smaller than the source (JPEG scales while decoding) but
// never smaller than `target`.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "image/image.h"

namespace ostrel::image::detail {

// Pixels either in `rgba` or in a codec's own buffer (`external`), so that a picture that is
// scaled down next is not copied first.
struct RawImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelBytes rgba;
  std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> external{nullptr, nullptr};

  std::span<const std::uint8_t> pixels() const {
    const std::size_t n = static_cast<std::size_t>(width) * height * 4;
    return external ? std::span<const std::uint8_t>(external.get(), n) : std::span<const std::uint8_t>(rgba);
  }
};

using Bytes = std::span<const std::uint8_t>;

[[nodiscard]] expected<ImageHeader, std::string> stb_header(Bytes data, ImageFormat format);  // PNG, BMP
[[nodiscard]] expected<RawImage, std::string> stb_decode(Bytes data, ImageFormat format);

[[nodiscard]] expected<ImageHeader, std::string> jpeg_header(Bytes data);
[[nodiscard]] expected<RawImage, std::string> jpeg_decode(Bytes data, ImageSize target);

[[nodiscard]] expected<ImageHeader, std::string> webp_header(Bytes data);
[[nodiscard]] expected<RawImage, std::string> webp_decode(Bytes data);

[[nodiscard]] expected<ImageHeader, std::string> gif_header(Bytes data);
[[nodiscard]] expected<RawImage, std::string> gif_decode(Bytes data, std::uint64_t max_decoded_bytes);

[[nodiscard]] expected<ImageHeader, std::string> tiff_header(Bytes data);
[[nodiscard]] expected<RawImage, std::string> tiff_decode(Bytes data);

}  // namespace ostrel::image::detail
