// PNG and BMP through stb_image. Its functions are compiled here with internal linkage, and
// only the two formats this file serves are built in.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
// GCC 12 at -O3 inlines the callback refill into stbi_load_from_memory and reports the context's
// callback fields as maybe uninitialised; a memory context never reads through them (the refill
// runs only for a context with callbacks), so the report is a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#elif defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#pragma clang diagnostic ignored "-Wmissing-field-initializers"
#pragma clang diagnostic ignored "-Wsign-compare"
#pragma clang diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb_image.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <climits>
#include <cstring>
#include <limits>

#include "image/codecs.h"

namespace ostrel::image::detail {

namespace {

bool has_signature(Bytes data, ImageFormat format) {
  if (format == ImageFormat::Png) {
    static const std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    return data.size() >= 8 && std::memcmp(data.data(), kSig, 8) == 0;
  }
  return data.size() >= 2 && data[0] == 'B' && data[1] == 'M';
}

std::string failure(ImageFormat format, std::string_view what) {
  const char* reason = stbi_failure_reason();
  return std::string(image_format_name(format)) + " " + std::string(what) + ": " +
         (reason != nullptr ? reason : "unknown error");
}

}  // namespace

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// The size is read straight from the file's first header (PNG's IHDR chunk, BMP's info
// header): stb_image's own header reader refuses large pictures without saying how large they
// are, and the caller wants the size to decide.
expected<ImageHeader, std::string> stb_header(Bytes data, ImageFormat format) {
  if (!has_signature(data, format)) {
    return unexpected("not a " + std::string(image_format_name(format)) + " file");
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  if (format == ImageFormat::Png) {
    if (data.size() < 24 || std::memcmp(data.data() + 12, "IHDR", 4) != 0 || be32(data.data() + 8) < 13) {
      return unexpected(std::string("PNG header is invalid: the IHDR chunk is missing"));
    }
    w = be32(data.data() + 16);
    h = be32(data.data() + 20);
    if (w > 0x7fffffffu || h > 0x7fffffffu)
      return unexpected(std::string("PNG header is invalid: bad image size"));
  } else {
    if (data.size() < 26) return unexpected(std::string("BMP header is invalid: the file is truncated"));
    const std::uint32_t info = le32(data.data() + 14);
    if (info == 12) {  // the old core header: 16-bit sizes
      w = le16(data.data() + 18);
      h = le16(data.data() + 20);
    } else if (info >= 40) {
      const auto sw = static_cast<std::int32_t>(le32(data.data() + 18));
      const auto sh = static_cast<std::int32_t>(le32(data.data() + 22));
      // A negative height marks rows stored top to bottom.
      if (sw <= 0 || sh == std::numeric_limits<std::int32_t>::min()) {
        return unexpected(std::string("BMP header is invalid: bad image size"));
      }
      w = static_cast<std::uint32_t>(sw);
      h = static_cast<std::uint32_t>(sh < 0 ? -sh : sh);
    } else {
      return unexpected(std::string("BMP header is invalid: unknown info header"));
    }
  }
  if (w == 0 || h == 0) return unexpected(std::string("image has zero width or height"));
  return ImageHeader{format, w, h};
}

expected<RawImage, std::string> stb_decode(Bytes data, ImageFormat format) {
  if (!has_signature(data, format)) {
    return unexpected("not a " + std::string(image_format_name(format)) + " file");
  }
  if (data.size() > static_cast<std::size_t>(INT_MAX))
    return unexpected(std::string("image file is too large"));
  int w = 0;
  int h = 0;
  int comp = 0;
  stbi_uc* px = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &w, &h, &comp, 4);
  if (px == nullptr) return unexpected(failure(format, "decoding failed"));
  RawImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  out.external = {px, [](std::uint8_t* p) { stbi_image_free(p); }};
  return out;
}

}  // namespace ostrel::image::detail
