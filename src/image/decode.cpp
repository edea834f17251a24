#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "image/codecs.h"
#include "image/image.h"

namespace ostrel::image {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One axis of a separable resampling filter: for each output index, the source indices it
// reads and their weights (summing to 1).
struct Tap {
  std::uint32_t index;
  float weight;
};
struct AxisTaps {
  std::vector<std::uint32_t> first;  // per output index: offset into taps
  std::vector<std::uint32_t> count;
  std::vector<Tap> taps;
};

// The area-average filter: each output index covers its share of the source.
AxisTaps make_taps(std::uint32_t from, std::uint32_t to) {
  AxisTaps a;
  a.first.resize(to);
  a.count.resize(to);
  const double scale = static_cast<double>(from) / to;
  for (std::uint32_t o = 0; o < to; ++o) {
    const double start = o * scale;
    const double end = std::min<double>((o + 1) * scale, from);
    const auto i0 = static_cast<std::uint32_t>(std::floor(start));
    const auto i1 = std::min<std::uint32_t>(from, static_cast<std::uint32_t>(std::ceil(end)));
    a.first[o] = static_cast<std::uint32_t>(a.taps.size());
    for (std::uint32_t i = i0; i < i1; ++i) {
      const double cover = std::min<double>(i + 1, end) - std::max<double>(i, start);
      if (cover > 0) a.taps.push_back({i, static_cast<float>(cover / (end - start))});
    }
    a.count[o] = static_cast<std::uint32_t>(a.taps.size()) - a.first[o];
  }
  return a;
}

// A symmetric filter kernel of radius `radius` sampled at pixel centres. When shrinking, the
// kernel is widened by the scale so that every source pixel contributes (no aliasing); the
// weights of each output index are normalised to sum to 1, so edges (clamped) stay exact.
template <class Kernel>
AxisTaps make_kernel_taps(std::uint32_t from, std::uint32_t to, double radius, Kernel kernel) {
  AxisTaps a;
  a.first.resize(to);
  a.count.resize(to);
  const double scale = static_cast<double>(from) / to;
  const double stretch = std::max(1.0, scale);
  const double support = radius * stretch;
  std::vector<double> weights;
  for (std::uint32_t o = 0; o < to; ++o) {
    const double centre = (o + 0.5) * scale;
    const auto i0 = static_cast<std::int64_t>(std::floor(centre - support));
    const auto i1 = static_cast<std::int64_t>(std::ceil(centre + support));
    weights.clear();
    double sum = 0.0;
    for (std::int64_t i = i0; i <= i1; ++i) {
      const double x = (static_cast<double>(i) + 0.5 - centre) / stretch;
      const double w = std::fabs(x) < radius ? kernel(x) : 0.0;
      weights.push_back(w);
      sum += w;
    }
    a.first[o] = static_cast<std::uint32_t>(a.taps.size());
    for (std::int64_t i = i0; i <= i1; ++i) {
      const double w = weights[static_cast<std::size_t>(i - i0)];
      if (w == 0.0) continue;
      const auto index = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, std::int64_t{from} - 1));
      a.taps.push_back({index, static_cast<float>(w / sum)});
    }
    a.count[o] = static_cast<std::uint32_t>(a.taps.size()) - a.first[o];
  }
  return a;
}

// The Lanczos filter of radius 3: sinc(x) sinc(x / 3) within |x| < 3.
AxisTaps make_lanczos3_taps(std::uint32_t from, std::uint32_t to) {
  constexpr double kPi = 3.14159265358979323846;
  auto sinc = [](double x) { return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x); };
  return make_kernel_taps(from, to, 3.0, [&](double x) { return sinc(x) * sinc(x / 3.0); });
}

// The linear (triangle) filter: 1 - |x| within |x| < 1.
AxisTaps make_triangle_taps(std::uint32_t from, std::uint32_t to) {
  return make_kernel_taps(from, to, 1.0, [](double x) { return 1.0 - std::fabs(x); });
}

// Both axes through their taps: each source row is filtered horizontally once into a small ring
// of rows (as many as one output row reads, so a row shared by neighbouring output rows is not
// filtered again), then the rows are summed vertically into the output row.
// Every output byte is written, so the buffer is not zero-filled first.
// Empty when `stop` is stopped before the last row.
PixelBytes resample_rgba(std::span<const std::uint8_t> rgba, ImageSize from, ImageSize to, const AxisTaps& hx,
                         const AxisTaps& vy, const std::stop_token& stop = {}) {
  PixelBytes out(static_cast<std::size_t>(to.width) * to.height * 4);
  const std::size_t row_floats = static_cast<std::size_t>(to.width) * 4;
  const std::size_t ring_rows = std::max<std::size_t>(1, *std::max_element(vy.count.begin(), vy.count.end()));
  std::vector<float> ring(ring_rows * row_floats);
  std::vector<std::int64_t> ring_tag(ring_rows, -1);
  std::vector<float> acc(row_floats);
  auto filtered_row = [&](std::uint32_t sy) -> const float* {
    const std::size_t slot = sy % ring_rows;
    float* hrow = ring.data() + slot * row_floats;
    if (ring_tag[slot] == sy) return hrow;
    const std::uint8_t* src = rgba.data() + static_cast<std::size_t>(sy) * from.width * 4;
    for (std::uint32_t ox = 0; ox < to.width; ++ox) {
      float c[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < hx.count[ox]; ++k) {
        const Tap& t = hx.taps[hx.first[ox] + k];
        const std::uint8_t* p = src + static_cast<std::size_t>(t.index) * 4;
        for (int ch = 0; ch < 4; ++ch) c[ch] += t.weight * p[ch];
      }
      for (int ch = 0; ch < 4; ++ch) hrow[static_cast<std::size_t>(ox) * 4 + ch] = c[ch];
    }
    ring_tag[slot] = sy;
    return hrow;
  };
  for (std::uint32_t oy = 0; oy < to.height; ++oy) {
    if (stop.stop_requested()) return {};
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < vy.count[oy]; ++k) {
      const Tap& t = vy.taps[vy.first[oy] + k];
      const float* hrow = filtered_row(t.index);
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += t.weight * hrow[i];
    }
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(oy) * to.width * 4;
    for (std::size_t i = 0; i < acc.size(); ++i) {
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace

std::string_view image_format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png:
      return "PNG";
    case ImageFormat::Jpeg:
      return "JPEG";
    case ImageFormat::WebP:
      return "WebP";
    case ImageFormat::Gif:
      return "GIF";
    case ImageFormat::Tiff:
      return "TIFF";
    case ImageFormat::Bmp:
      return "BMP";
  }
  return "unknown";
}

std::optional<ImageFormat> image_format_from_extension(const std::filesystem::path& path) {
  const std::string ext = lower_ascii(path.extension().string());
  if (ext == ".png") return ImageFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return ImageFormat::Jpeg;
  if (ext == ".webp") return ImageFormat::WebP;
  if (ext == ".gif") return ImageFormat::Gif;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::Tiff;
  if (ext == ".bmp" || ext == ".dib") return ImageFormat::Bmp;
  return std::nullopt;
}

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> d) {
  auto starts = [&](std::initializer_list<std::uint8_t> sig, std::size_t at = 0) {
    if (d.size() < at + sig.size()) return false;
    return std::equal(sig.begin(), sig.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return ImageFormat::Png;
  if (starts({0xff, 0xd8, 0xff})) return ImageFormat::Jpeg;
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return ImageFormat::WebP;
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'}))
    return ImageFormat::Gif;
  if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return ImageFormat::Tiff;
  if (starts({'B', 'M'}) && d.size() >= 26) return ImageFormat::Bmp;
  return std::nullopt;
}

expected<ImageHeader, std::string> read_image_header(std::span<const std::uint8_t> data, ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Bmp:
      return detail::stb_header(data, format);
    case ImageFormat::Jpeg:
      return detail::jpeg_header(data);
    case ImageFormat::WebP:
      return detail::webp_header(data);
    case ImageFormat::Gif:
      return detail::gif_header(data);
    case ImageFormat::Tiff:
      return detail::tiff_header(data);
  }
  return unexpected(std::string("unknown image format"));
}

ImageSize fit_within(std::uint32_t w, std::uint32_t h, std::uint32_t max_dimension) {
  if (max_dimension == 0 || (w <= max_dimension && h <= max_dimension) || w == 0 || h == 0) return {w, h};
  const std::uint64_t m = max_dimension;
  if (w >= h) {
    const std::uint64_t nh = (static_cast<std::uint64_t>(h) * m + w / 2) / w;
    return {max_dimension, static_cast<std::uint32_t>(std::clamp<std::uint64_t>(nh, 1, m))};
  }
  const std::uint64_t nw = (static_cast<std::uint64_t>(w) * m + h / 2) / h;
  return {static_cast<std::uint32_t>(std::clamp<std::uint64_t>(nw, 1, m)), max_dimension};
}

PixelBytes downscale_rgba(std::span<const std::uint8_t> rgba, ImageSize from, ImageSize to) {
  if (to.width == 0 || to.height == 0 || from.width == 0 || from.height == 0)
    return PixelBytes(static_cast<std::size_t>(to.width) * to.height * 4, 0);
  return resample_rgba(rgba, from, to, make_taps(from.width, to.width), make_taps(from.height, to.height));
}

PixelBytes resize_rgba_lanczos3(std::span<const std::uint8_t> rgba, ImageSize from, ImageSize to,
                                std::stop_token stop) {
  if (to.width == 0 || to.height == 0 || from.width == 0 || from.height == 0)
    return PixelBytes(static_cast<std::size_t>(to.width) * to.height * 4, 0);
  return resample_rgba(rgba, from, to, make_lanczos3_taps(from.width, to.width),
                       make_lanczos3_taps(from.height, to.height), stop);
}

PixelBytes resize_rgba_triangle(std::span<const std::uint8_t> rgba, ImageSize from, ImageSize to) {
  if (to.width == 0 || to.height == 0 || from.width == 0 || from.height == 0)
    return PixelBytes(static_cast<std::size_t>(to.width) * to.height * 4, 0);
  return resample_rgba(rgba, from, to, make_triangle_taps(from.width, to.width),
                       make_triangle_taps(from.height, to.height));
}

expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> data, ImageFormat format,
                                                 const DecodeLimits& limits) {
  auto header = read_image_header(data, format);
  if (!header) return unexpected(header.error());
  const std::uint64_t bytes = static_cast<std::uint64_t>(header->width) * header->height * 4;
  if (bytes > limits.max_decoded_bytes) {
    return unexpected("image of " + std::to_string(header->width) + "x" + std::to_string(header->height) +
                      " pixels is too large to decode (" + std::to_string(bytes) + " bytes; the limit is " +
                      std::to_string(limits.max_decoded_bytes) + " bytes)");
  }
  const ImageSize target = fit_within(header->width, header->height, limits.max_dimension);

  expected<detail::RawImage, std::string> raw = unexpected(std::string());
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Bmp:
      raw = detail::stb_decode(data, format);
      break;
    case ImageFormat::Jpeg:
      raw = detail::jpeg_decode(data, target);
      break;
    case ImageFormat::WebP:
      raw = detail::webp_decode(data);
      break;
    case ImageFormat::Gif:
      raw = detail::gif_decode(data, limits.max_decoded_bytes);
      break;
    case ImageFormat::Tiff:
      raw = detail::tiff_decode(data);
      break;
  }
  if (!raw) return unexpected(raw.error());

  DecodedImage out;
  out.source_width = header->width;
  out.source_height = header->height;
  const ImageSize have{raw->width, raw->height};
  if (have.width > target.width || have.height > target.height) {
    const ImageSize to{std::min(have.width, target.width), std::min(have.height, target.height)};
    out.rgba = downscale_rgba(raw->pixels(), have, to);
    out.width = to.width;
    out.height = to.height;
  } else {
    out.width = have.width;
    out.height = have.height;
    if (raw->external) {
      const auto px = raw->pixels();
      out.rgba.assign(px.begin(), px.end());
    } else {
      out.rgba = std::move(raw->rgba);
    }
  }
  return out;
}

expected<DecodedImage, std::string> decode_image_file(const std::filesystem::path& path,
                                                      const DecodeLimits& limits) {
  return decode_image_file(path, limits, {});
}

expected<DecodedImage, std::string> decode_image_file(const std::filesystem::path& path,
                                                      const DecodeLimits& limits,
                                                      const std::function<void(ImageSize)>& on_size) {
  errno = 0;
  std::unique_ptr<std::FILE, CloseFile> f(std::fopen(path.c_str(), "rb"));
  if (!f) return unexpected(os_error_text(errno != 0 ? errno : ENOENT));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  if (size > kMaxImageFileBytes) {
    return unexpected("image file is too large (" + std::to_string(size) + " bytes; the limit is " +
                      std::to_string(kMaxImageFileBytes) + " bytes)");
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
  if (size > 0) {
    errno = 0;
    const std::size_t got = std::fread(data.data(), 1, data.size(), f.get());
    if (got != data.size()) {
      if (std::ferror(f.get()) != 0) return unexpected(os_error_text(errno != 0 ? errno : EIO));
      data.resize(got);  // the file shrank meanwhile: decode what is there
    }
  }
  std::optional<ImageFormat> format = sniff_image_format(data);
  if (!format) format = image_format_from_extension(path);
  if (!format) return unexpected(std::string("The image format could not be determined"));
  if (on_size) {
    if (auto header = read_image_header(data, *format);
        header && std::uint64_t{header->width} * header->height * 4 <= limits.max_decoded_bytes)
      on_size(fit_within(header->width, header->height, limits.max_dimension));
  }
  return decode_image(data, *format, limits);
}

}  // namespace ostrel::image
