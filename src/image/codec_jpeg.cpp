// JPEG through libjpeg-turbo. A picture larger than the target is decoded at the smallest
// DCT scale (1/2, 1/4, 1/8, ...) that still covers the target, which saves most of the memory
// and time of decoding a huge panorama at full size only to shrink it.
#include <turbojpeg.h>

#include <climits>
#include <memory>

#include "image/codecs.h"

namespace ostrel::image::detail {

namespace {

struct TjHandle {
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h != nullptr) tjDestroy(h);
  }
  TjHandle() = default;
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// This thread's decompressor, made on its first JPEG and kept until the thread ends: making one
// costs a few allocations, which a worker decoding tile after tile would otherwise pay three times
// a tile (two header reads and the decode). A handle is sound to use again after a failed call.
tjhandle thread_decompressor() {
  thread_local TjHandle tj;
  return tj.h;
}

// The decoder's message without the name of its own function in front ("tjDecompressHeader3():
// Not a JPEG file: ..."): clients see what is wrong with the file, not the library's wording.
std::string tj_error(tjhandle h, std::string_view what) {
  const char* msg = tjGetErrorStr2(h);
  std::string_view text = msg != nullptr ? std::string_view(msg) : std::string_view("unknown error");
  if (const auto call = text.find("(): "); call != std::string_view::npos && text.starts_with("tj"))
    text.remove_prefix(call + 4);
  return "JPEG " + std::string(what) + ": " + std::string(text);
}

}  // namespace

expected<ImageHeader, std::string> jpeg_header(Bytes data) {
  const tjhandle tj = thread_decompressor();
  if (tj == nullptr) return unexpected(std::string("JPEG decoder could not be started"));
  if (data.size() > ULONG_MAX) return unexpected(std::string("image file is too large"));
  int w = 0;
  int h = 0;
  int subsamp = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &subsamp,
                          &colorspace) != 0) {
    return unexpected(tj_error(tj, "header is invalid"));
  }
  if (w <= 0 || h <= 0) return unexpected(std::string("image has zero width or height"));
  return ImageHeader{ImageFormat::Jpeg, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

expected<RawImage, std::string> jpeg_decode(Bytes data, ImageSize target) {
  const tjhandle tj = thread_decompressor();
  if (tj == nullptr) return unexpected(std::string("JPEG decoder could not be started"));
  int w = 0;
  int h = 0;
  int subsamp = 0;
  int colorspace = 0;
  const auto size = static_cast<unsigned long>(data.size());
  if (tjDecompressHeader3(tj, data.data(), size, &w, &h, &subsamp, &colorspace) != 0) {
    return unexpected(tj_error(tj, "header is invalid"));
  }
  if (w <= 0 || h <= 0) return unexpected(std::string("image has zero width or height"));

  // The smallest scaled size that is still at least the target on both sides.
  int out_w = w;
  int out_h = h;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors != nullptr && i < count; ++i) {
    const int sw = TJSCALED(w, factors[i]);
    const int sh = TJSCALED(h, factors[i]);
    if (sw <= w && sh <= h && sw >= static_cast<int>(target.width) && sh >= static_cast<int>(target.height) &&
        static_cast<long long>(sw) * sh < static_cast<long long>(out_w) * out_h) {
      out_w = sw;
      out_h = sh;
    }
  }

  RawImage out;
  out.width = static_cast<std::uint32_t>(out_w);
  out.height = static_cast<std::uint32_t>(out_h);
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  if (tjDecompress2(tj, data.data(), size, out.rgba.data(), out_w, 0, out_h, TJPF_RGBA, TJFLAG_ACCURATEDCT) !=
      0) {
    // A warning (for example a truncated but mostly readable file) still gives a picture.
    if (tjGetErrorCode(tj) != TJERR_WARNING) return unexpected(tj_error(tj, "decoding failed"));
  }
  return out;
}

}  // namespace ostrel::image::detail

namespace ostrel::image {

expected<bool, std::string> decode_jpeg_into(std::span<const std::uint8_t> data, ImageSize size,
                                             std::uint8_t* out, std::size_t stride) {
  const tjhandle tj = detail::thread_decompressor();
  if (tj == nullptr || data.size() > ULONG_MAX || size.width == 0 || size.height == 0 ||
      size.width > INT_MAX / 4 || size.height > INT_MAX || stride > INT_MAX ||
      stride < std::size_t{size.width} * 4 || sniff_image_format(data) != ImageFormat::Jpeg)
    return false;
  const auto bytes = static_cast<unsigned long>(data.size());
  int w = 0;
  int h = 0;
  int subsamp = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj, data.data(), bytes, &w, &h, &subsamp, &colorspace) != 0 ||
      w != static_cast<int>(size.width) || h != static_cast<int>(size.height))
    return false;
  // The same call as jpeg_decode's at full scale, only with the caller's row pitch.
  if (tjDecompress2(tj, data.data(), bytes, out, w, static_cast<int>(stride), h, TJPF_RGBA,
                    TJFLAG_ACCURATEDCT) != 0 &&
      tjGetErrorCode(tj) != TJERR_WARNING)
    return unexpected(detail::tj_error(tj, "decoding failed"));
  return true;
}

expected<std::vector<std::uint8_t>, std::string> encode_jpeg(std::span<const std::uint8_t> rgba,
                                                             ImageSize size, int quality) {
  if (size.width == 0 || size.height == 0 || size.width > INT_MAX / 4 || size.height > INT_MAX ||
      rgba.size() < static_cast<std::size_t>(size.width) * size.height * 4)
    return unexpected(std::string("JPEG encoding: the picture has no pixels or fewer than its size"));
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return unexpected(std::string("JPEG encoder could not be started"));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(tj, rgba.data(), static_cast<int>(size.width), 0, static_cast<int>(size.height),
                             TJPF_RGBX, &out, &out_size, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  expected<std::vector<std::uint8_t>, std::string> result =
      rc == 0
          ? expected<std::vector<std::uint8_t>, std::string>(std::vector<std::uint8_t>(out, out + out_size))
          : unexpected(detail::tj_error(tj, "encoding failed"));
  tjFree(out);
  tjDestroy(tj);
  return result;
}

}  // namespace ostrel::image
