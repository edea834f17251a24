// SVG rendering through librsvg onto a cairo image surface.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <memory>

#include "image/svg.h"

namespace ostrel::image {

namespace {

constexpr std::uint32_t kMaxSvgSide = 16384;

struct GObjectUnref {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDestroy {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

std::string take_error(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

}  // namespace

expected<PixelBytes, std::string> rasterize_svg(std::string_view svg, std::uint32_t width,
                                                std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSvgSide || height > kMaxSvgSide)
    return unexpected(std::string("SVG raster size ") + std::to_string(width) + "x" + std::to_string(height) +
                      " is outside 1 .. " + std::to_string(kMaxSvgSide));
  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, GObjectUnref> handle(
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
  if (!handle) return unexpected(take_error(error, "the SVG document could not be read"));

  std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return unexpected(std::string(cairo_status_to_string(cairo_surface_status(surface.get()))));
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  const RsvgRectangle viewport{0.0, 0.0, static_cast<double>(width), static_cast<double>(height)};
  if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error))
    return unexpected(take_error(error, "the SVG document could not be rendered"));
  cairo_surface_flush(surface.get());

  // Cairo holds premultiplied native-endian ARGB words; the GUI wants straight RGBA bytes.
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  PixelBytes rgba;
  rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
    std::uint8_t* out = rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      const std::uint32_t a = p >> 24;
      std::uint32_t r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (a != 0 && a != 255) {
        r = (r * 255 + a / 2) / a;
        g = (g * 255 + a / 2) / a;
        b = (b * 255 + a / 2) / a;
      }
      out[x * 4 + 0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(r, 255));
      out[x * 4 + 1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(g, 255));
      out[x * 4 + 2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(b, 255));
      out[x * 4 + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return rgba;
}

}  // namespace ostrel::image
