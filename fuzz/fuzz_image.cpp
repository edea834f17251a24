// Feeds arbitrary bytes to every image reader: header first, then a decode under a small cap
// and texture limit, the way content loading calls it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::image;
  const std::span<const std::uint8_t> bytes(data, size);
  ostrel::image::DecodeLimits limits;
  limits.max_dimension = 64;
  limits.max_decoded_bytes = 16u << 20;
  for (ImageFormat f : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::WebP, ImageFormat::Gif,
                        ImageFormat::Tiff, ImageFormat::Bmp}) {
    (void)read_image_header(bytes, f);
    if (auto img = decode_image(bytes, f, limits)) {
      if (img->width > 64 || img->height > 64 ||
          img->rgba.size() != std::size_t{img->width} * img->height * 4) {
        std::abort();
      }
    }
  }
  return 0;
}
