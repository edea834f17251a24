// XShape input regions. Every call flushes its requests so that the shape is in place by the
// time the caller draws the next frame.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/shapeconst.h>

#include <algorithm>
#include <limits>
#include <string>

#include "platform/display_loss.h"
#include "platform/input_shape.h"

namespace ostrel::platform {

namespace {

expected<Display*, std::string> shape_display(const NativeWindow& w) {
  auto* dpy = static_cast<Display*>(w.x11_display);
  int event_base = 0;
  int error_base = 0;
  if (XShapeQueryExtension(dpy, &event_base, &error_base) == 0) {
    return unexpected(std::string("the X server has no SHAPE extension"));
  }
  int major = 0;
  int minor = 0;
  if (XShapeQueryVersion(dpy, &major, &minor) == 0 || major < 1 || (major == 1 && minor < 1)) {
    return unexpected(std::string("the X server's SHAPE extension has no input regions"));
  }
  return dpy;
}

short clamp_coord(std::int64_t v) {
  return static_cast<short>(
      std::clamp<std::int64_t>(v, std::numeric_limits<short>::min(), std::numeric_limits<short>::max()));
}

}  // namespace

std::optional<NativeWindow> native_window_of(SDL_Window* window) {
  if (window == nullptr) return std::nullopt;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return std::nullopt;
  if (info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  NativeWindow w;
  w.x11_display = info.info.x11.display;
  w.x11_window = static_cast<std::uint64_t>(info.info.x11.window);
  return w;
}

expected<void, std::string> set_window_input_shape(const NativeWindow& window,
                                                   std::span<const ShapeRect> rects) {
  if (!window.is_x11()) return {};
  auto dpy = shape_display(window);
  if (!dpy) return unexpected(dpy.error());
  std::vector<XRectangle> xr;
  xr.reserve(rects.size());
  for (const ShapeRect& r : rects) {
    const short l = clamp_coord(r.left);
    const short t = clamp_coord(r.top);
    const short rr = clamp_coord(r.right);
    const short b = clamp_coord(r.bottom);
    if (rr <= l || b <= t) continue;
    xr.push_back(XRectangle{l, t, static_cast<unsigned short>(rr - l), static_cast<unsigned short>(b - t)});
  }
  const auto xid = static_cast<Window>(window.x11_window);
  // An empty rectangle list with ShapeSet gives an empty input region: every click goes through.
  XShapeCombineRectangles(*dpy, xid, ShapeInput, 0, 0, xr.empty() ? nullptr : xr.data(),
                          static_cast<int>(xr.size()), ShapeSet, Unsorted);
  XFlush(*dpy);
  return {};
}

expected<void, std::string> clear_window_input_shape(const NativeWindow& window) {
  if (!window.is_x11()) return {};
  auto dpy = shape_display(window);
  if (!dpy) return unexpected(dpy.error());
  XShapeCombineMask(*dpy, static_cast<Window>(window.x11_window), ShapeInput, 0, 0, None, ShapeSet);
  XFlush(*dpy);
  return {};
}

expected<std::vector<ShapeRect>, std::string> window_input_shape(const NativeWindow& window) {
  if (!window.is_x11()) return unexpected(std::string("not an X11 window"));
  auto dpy = shape_display(window);
  if (!dpy) return unexpected(dpy.error());
  XSync(*dpy, False);
  int count = 0;
  int ordering = 0;
  XRectangle* xr =
      XShapeGetRectangles(*dpy, static_cast<Window>(window.x11_window), ShapeInput, &count, &ordering);
  std::vector<ShapeRect> out;
  out.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    out.push_back(ShapeRect{xr[i].x, xr[i].y, xr[i].x + static_cast<std::int32_t>(xr[i].width),
                            xr[i].y + static_cast<std::int32_t>(xr[i].height)});
  }
  if (xr != nullptr) XFree(xr);
  return out;
}

expected<std::vector<ShapeRect>, std::string> window_input_shape_by_id(std::uint64_t x11_window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return unexpected(std::string("no X display"));
  survive_display_loss(dpy);
  // A window that is gone is an error to report, not Xlib's default end of the process.
  static int x_error = 0;
  x_error = 0;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    x_error = e->error_code;
    return 0;
  });
  NativeWindow w;
  w.x11_display = dpy;
  w.x11_window = x11_window;
  auto out = window_input_shape(w);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  XCloseDisplay(dpy);
  if (x_error != 0)
    return unexpected("X error " + std::to_string(x_error) + " reading the window's input shape");
  return out;
}

}  // namespace ostrel::platform
