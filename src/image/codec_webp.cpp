// WebP (still pictures) through libwebp.
#include <webp/decode.h>

#include "image/codecs.h"

namespace ostrel::image::detail {

namespace {

std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature (animated WebP files are not supported)";
    case VP8_STATUS_SUSPENDED:
      return "decoding suspended";
    case VP8_STATUS_USER_ABORT:
      return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "file is truncated";
    default:
      return "unknown error";
  }
}

}  // namespace

expected<ImageHeader, std::string> webp_header(Bytes data) {
  WebPBitstreamFeatures f;
  const VP8StatusCode s = WebPGetFeatures(data.data(), data.size(), &f);
  if (s != VP8_STATUS_OK) return unexpected("WebP header is invalid: " + status_text(s));
  if (f.width <= 0 || f.height <= 0) return unexpected(std::string("image has zero width or height"));
  return ImageHeader{ImageFormat::WebP, static_cast<std::uint32_t>(f.width),
                     static_cast<std::uint32_t>(f.height)};
}

expected<RawImage, std::string> webp_decode(Bytes data) {
  WebPBitstreamFeatures f;
  VP8StatusCode s = WebPGetFeatures(data.data(), data.size(), &f);
  if (s != VP8_STATUS_OK) return unexpected("WebP header is invalid: " + status_text(s));
  if (f.has_animation)
    return unexpected("WebP decoding failed: " + status_text(VP8_STATUS_UNSUPPORTED_FEATURE));
  if (f.width <= 0 || f.height <= 0) return unexpected(std::string("image has zero width or height"));
  RawImage out;
  out.width = static_cast<std::uint32_t>(f.width);
  out.height = static_cast<std::uint32_t>(f.height);
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  if (WebPDecodeRGBAInto(data.data(), data.size(), out.rgba.data(), out.rgba.size(), f.width * 4) ==
      nullptr) {
    return unexpected(std::string("WebP decoding failed: bitstream error"));
  }
  return out;
}

}  // namespace ostrel::image::detail
