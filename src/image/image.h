// Still-image decoding for the projection: PNG, JPEG, WebP, GIF (first frame), TIFF and BMP into
// 8-bit RGBA, rows top to bottom. The header is read first, so that a picture whose decoded
// size is beyond the cap is refused before any pixel memory is taken, and a picture larger than
// the renderer's texture limit is brought down to fit (keeping its aspect) while it is decoded.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/memory.h"
#include "util/expected.h"

namespace ostrel::image {

// Leaves the bytes of a vector it sizes unset (no zero-fill): picture buffers are written whole
// by the decoder, and zero-filling 128 MiB first would cost a pass over memory for nothing.
// A large buffer asks for huge pages, as its first write would otherwise fault page by page.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>::allocate(n);
    if (n * sizeof(T) >= platform::kHugePageBytes) platform::prefer_huge_pages(p, n * sizeof(T));
    return p;
  }
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// Pixel bytes: resize() leaves new bytes unset; assign(n, v) and copies behave as usual.
using PixelBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

// A decoded equirectangular picture: RGBA, 8 bits per channel, top row first,
// width x height x 4 bytes. Shared read-only between decode threads, caches and the renderer.
struct EquirectImage {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  PixelBytes rgba;
};
using SharedEquirectImage = std::shared_ptr<const EquirectImage>;

enum class ImageFormat { Png, Jpeg, WebP, Gif, Tiff, Bmp };

// "PNG", "JPEG", "WebP", "GIF", "TIFF", "BMP".
std::string_view image_format_name(ImageFormat f);

// From the file name's extension (case-insensitive): .png, .jpg/.jpeg/.jpe/.jfif, .webp, .gif,
// .tif/.tiff, .bmp/.dib.
std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path);

// From the first bytes of the data (the formats' signatures).
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> data);

// Decoded pictures larger than this (width x height x 4 bytes) are refused.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{1} << 30;
// Image files larger than this are not read at all.
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{2} << 30;

struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;   // pixels (for a GIF: its logical screen)
  std::uint32_t height = 0;  // pixels
};

// Reads only the header: the picture's size. Errors are short English sentences.
[[nodiscard]] expected<ImageHeader, std::string> read_image_header(std::span<const std::uint8_t> data,
                                                                   ImageFormat format);

struct DecodeLimits {
  // Neither side of the result exceeds this; 0 means no limit. Larger pictures are scaled down
  // to fit, keeping their aspect ratio.
  std::uint32_t max_dimension = 0;
  std::uint64_t max_decoded_bytes = kMaxDecodedBytes;
};

struct DecodedImage {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  PixelBytes rgba;           // width x height x 4, top row first
  // The picture's own size, before any scaling to the limit.
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;

  bool scaled() const { return width != source_width || height != source_height; }
};

// Decodes a whole picture held in memory.
[[nodiscard]] expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> data,
                                                               ImageFormat format,
                                                               const DecodeLimits& limits = {});

// Reads the file and decodes it. The format comes from the content's signature, else from the
// file name's extension. A file that cannot be opened gives the system's reason, e.g.
// "No such file or directory (os error 2)".
[[nodiscard]] expected<DecodedImage, std::string> decode_image_file(const std::filesystem::path& path,
                                                                    const DecodeLimits& limits = {});

// The largest size within max_dimension x max_dimension with the same aspect ratio (sides at
// least 1); the size itself when it already fits or when max_dimension is 0.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_dimension);

// Decodes a JPEG of exactly `size` straight into a picture of the caller's: `size.height` rows of
// `size.width` RGBA pixels, the first at `out` and each `stride` bytes after the one before, the
// same pixels decode_image gives it. For a stitch of many tiles this spares each tile a buffer of
// its own and the copy out of it. Anything else (another format, another size, a header that does
// not read) is false with nothing written, for decode_image to take as usual; a JPEG of that size
// that does not decode is the error decode_image would give (some rows may have been written).
[[nodiscard]] expected<bool, std::string> decode_jpeg_into(std::span<const std::uint8_t> data, ImageSize size,
                                                           std::uint8_t* out, std::size_t stride);

// As decode_image_file, and tells `on_size` the size the result will have as soon as the header
// is read, before any pixel is decoded (so that a texture for it can be made meanwhile). It is
// not called for a file refused before that; the result may still differ for a picture whose
// frames are smaller than its header says, so its own size is the one to trust.
[[nodiscard]] expected<DecodedImage, std::string> decode_image_file(
    const std::filesystem::path& path, const DecodeLimits& limits,
    const std::function<void(ImageSize)>& on_size);

// Area-average downscale of RGBA pixels (each output pixel is the mean of the source area it
// covers). `to` must not be larger than `from` on either side.
PixelBytes downscale_rgba(std::span<const std::uint8_t> rgba, ImageSize from, ImageSize to);

// Resizes RGBA pixels to exactly `to` (either way, the aspect ratio not kept) with the Lanczos
// filter of radius 3, widened by the scale when shrinking. A large shrink takes long (seconds
// for a 4096x2048 picture in a sanitizer build): once `stop` is stopped the work ends at the next
// output row and the result is empty.
PixelBytes resize_rgba_lanczos3(std::span<const std::uint8_t> rgba, ImageSize from, ImageSize to,
                                std::stop_token stop = {});

// Resizes RGBA pixels to exactly `to` with the separable linear (triangle) filter of radius 1,
// widened by the scale when shrinking; each channel rounded to the nearest integer.
PixelBytes resize_rgba_triangle(std::span<const std::uint8_t> rgba, ImageSize from, ImageSize to);

// A cube of six square RGBA faces (side N, each N x N x 4 bytes, rows top to bottom), numbered
// 0 up (+y), 1 front (-z), 2 right (+x), 3 back (+z), 4 left (-x), 5 down (-y), in a right-handed
// frame whose panorama centre looks along -z.
struct CubeFaces {
  std::uint32_t side = 0;  // pixels
  std::array<std::span<const std::uint8_t>, 6> rgba;
};

// The equirectangular picture of the cube: 4N x 2N, every pixel the face pixel its direction
// falls on by truncation (no filtering). The arithmetic is single precision throughout, in a
// fixed order without fused multiply-adds, so the result is the same on every machine. The
// faces must all hold N x N x 4 bytes.
EquirectImage cube_to_equirect(const CubeFaces& faces);

// Encodes RGBA pixels (top row first) as a baseline JPEG of `quality` (1 to 100), 4:2:0; the
// alpha channel is dropped.
[[nodiscard]] expected<std::vector<std::uint8_t>, std::string> encode_jpeg(std::span<const std::uint8_t> rgba,
                                                                           ImageSize size, int quality);

}  // namespace ostrel::image
