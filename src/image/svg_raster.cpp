// SVG rendering through librsvg onto a cairo image surface. librsvg and its GLib, cairo and
// pango chain are loaded on the first SVG picture, not at start-up: most runs show none.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <memory>

#include "image/svg.h"
#include "platform/shared_library.h"
#include "util/log.h"

namespace ostrel::image {

namespace {

constexpr std::uint32_t kMaxSvgSide = 16384;

// The library's calls this file makes, found in librsvg (which brings GLib and cairo with it).
struct SvgCalls {
  decltype(&::rsvg_handle_new_from_data) new_from_data = nullptr;
  decltype(&::rsvg_handle_render_document) render_document = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::cairo_image_surface_create) surface_create = nullptr;
  decltype(&::cairo_surface_status) surface_status = nullptr;
  decltype(&::cairo_status_to_string) status_to_string = nullptr;
  decltype(&::cairo_create) create = nullptr;
  decltype(&::cairo_destroy) destroy = nullptr;
  decltype(&::cairo_surface_flush) surface_flush = nullptr;
  decltype(&::cairo_surface_destroy) surface_destroy = nullptr;
  decltype(&::cairo_image_surface_get_data) surface_get_data = nullptr;
  decltype(&::cairo_image_surface_get_stride) surface_get_stride = nullptr;
};

expected<SvgCalls, std::string> load_svg_calls() {
  auto rsvg = platform::SharedLibrary::open("librsvg-2.so.2");
  if (!rsvg) return unexpected(std::move(rsvg.error()));
  // Already loaded as librsvg's own dependencies; opening them again only finds them.
  auto gobject = platform::SharedLibrary::open("libgobject-2.0.so.0");
  if (!gobject) return unexpected(std::move(gobject.error()));
  auto glib = platform::SharedLibrary::open("libglib-2.0.so.0");
  if (!glib) return unexpected(std::move(glib.error()));
  auto cairo = platform::SharedLibrary::open("libcairo.so.2");
  if (!cairo) return unexpected(std::move(cairo.error()));
  SvgCalls c;
  std::string error;
  rsvg->bind("rsvg_handle_new_from_data", c.new_from_data, error);
  rsvg->bind("rsvg_handle_render_document", c.render_document, error);
  gobject->bind("g_object_unref", c.object_unref, error);
  glib->bind("g_error_free", c.error_free, error);
  cairo->bind("cairo_image_surface_create", c.surface_create, error);
  cairo->bind("cairo_surface_status", c.surface_status, error);
  cairo->bind("cairo_status_to_string", c.status_to_string, error);
  cairo->bind("cairo_create", c.create, error);
  cairo->bind("cairo_destroy", c.destroy, error);
  cairo->bind("cairo_surface_flush", c.surface_flush, error);
  cairo->bind("cairo_surface_destroy", c.surface_destroy, error);
  cairo->bind("cairo_image_surface_get_data", c.surface_get_data, error);
  cairo->bind("cairo_image_surface_get_stride", c.surface_get_stride, error);
  if (!error.empty()) return unexpected(std::move(error));
  return c;
}

// Loaded once; a missing library is logged once and every SVG picture then fails with its reason.
const expected<SvgCalls, std::string>& svg_calls() {
  static const expected<SvgCalls, std::string> calls = [] {
    auto loaded = load_svg_calls();
    if (!loaded) log::error("ostrel_runtime::image", "SVG pictures cannot be drawn: {}", loaded.error());
    return loaded;
  }();
  return calls;
}

std::string take_error(const SvgCalls& svg, GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  std::string text = error->message ? error->message : std::string(fallback);
  svg.error_free(error);
  return text;
}

}  // namespace

expected<PixelBytes, std::string> rasterize_svg(std::string_view svg, std::uint32_t width,
                                                std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSvgSide || height > kMaxSvgSide)
    return unexpected(std::string("SVG raster size ") + std::to_string(width) + "x" + std::to_string(height) +
                      " is outside 1 .. " + std::to_string(kMaxSvgSide));
  const auto& loaded = svg_calls();
  if (!loaded) return unexpected("SVG pictures cannot be drawn: " + loaded.error());
  const SvgCalls& c = *loaded;
  const auto unref = [&c](RsvgHandle* h) { c.object_unref(h); };
  const auto surface_destroy = [&c](cairo_surface_t* s) { c.surface_destroy(s); };
  const auto cairo_destroy = [&c](cairo_t* cr) { c.destroy(cr); };

  GError* error = nullptr;
  std::unique_ptr<RsvgHandle, decltype(unref)> handle(
      c.new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error), unref);
  if (!handle) return unexpected(take_error(c, error, "the SVG document could not be read"));

  std::unique_ptr<cairo_surface_t, decltype(surface_destroy)> surface(
      c.surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)),
      surface_destroy);
  if (c.surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    return unexpected(std::string(c.status_to_string(c.surface_status(surface.get()))));
  std::unique_ptr<cairo_t, decltype(cairo_destroy)> cr(c.create(surface.get()), cairo_destroy);
  const RsvgRectangle viewport{0.0, 0.0, static_cast<double>(width), static_cast<double>(height)};
  if (!c.render_document(handle.get(), cr.get(), &viewport, &error))
    return unexpected(take_error(c, error, "the SVG document could not be rendered"));
  c.surface_flush(surface.get());

  // Cairo holds premultiplied native-endian ARGB words; the GUI wants straight RGBA bytes.
  const unsigned char* data = c.surface_get_data(surface.get());
  const int stride = c.surface_get_stride(surface.get());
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
