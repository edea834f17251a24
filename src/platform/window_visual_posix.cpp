// X11 and GLX: the visual is looked up on a connection of its own, closed again at once; a
// visual id is the server's, so the window system's own connection can use it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <epoxy/glx.h>

#include <bit>
#include <memory>

#include "platform/display_loss.h"
#include "platform/window_visual.h"

namespace ostrel::platform {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};

// A TrueColor visual whose colour masks leave bits of the pixel for alpha.
bool has_alpha_channel(const XVisualInfo& vi) {
  if (vi.c_class != TrueColor || vi.depth != 32) return false;
  const unsigned long colour = vi.red_mask | vi.green_mask | vi.blue_mask;
  return std::popcount(colour) == 24;
}

}  // namespace

expected<std::uint64_t, std::string> find_transparent_gl_visual() {
  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
  if (!dpy) return unexpected(std::string("no X display"));
  survive_display_loss(dpy.get());
  int error_base = 0;
  int event_base = 0;
  if (!glXQueryExtension(dpy.get(), &error_base, &event_base))
    return unexpected(std::string("the X server has no GLX extension"));
  const int screen = DefaultScreen(dpy.get());
  const int attributes[] = {GLX_X_RENDERABLE,
                            True,
                            GLX_DRAWABLE_TYPE,
                            GLX_WINDOW_BIT,
                            GLX_RENDER_TYPE,
                            GLX_RGBA_BIT,
                            GLX_X_VISUAL_TYPE,
                            GLX_TRUE_COLOR,
                            GLX_DOUBLEBUFFER,
                            True,
                            GLX_RED_SIZE,
                            8,
                            GLX_GREEN_SIZE,
                            8,
                            GLX_BLUE_SIZE,
                            8,
                            GLX_ALPHA_SIZE,
                            8,
                            None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(dpy.get(), screen, attributes, &count);
  if (configs == nullptr || count <= 0) return unexpected(std::string("no OpenGL configuration with alpha"));
  std::optional<std::uint64_t> found;
  for (int i = 0; i < count && !found; ++i) {
    XVisualInfo* vi = glXGetVisualFromFBConfig(dpy.get(), configs[i]);
    if (vi == nullptr) continue;
    if (has_alpha_channel(*vi)) found = static_cast<std::uint64_t>(vi->visualid);
    XFree(vi);
  }
  XFree(configs);
  if (!found) return unexpected(std::string("no depth-32 visual with alpha for OpenGL"));
  return *found;
}

std::optional<int> window_depth(void* x11_display, std::uint64_t x11_window) {
  if (x11_display == nullptr || x11_window == 0) return std::nullopt;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(static_cast<Display*>(x11_display), static_cast<Window>(x11_window), &attrs) == 0)
    return std::nullopt;
  return attrs.depth;
}

}  // namespace ostrel::platform
