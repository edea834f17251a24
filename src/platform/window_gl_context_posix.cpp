// GLX: the framebuffer configuration whose X visual is the window's, and a 4.5 core context
// from it. The window's own X connection is used (the window system's, shared on this thread).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <epoxy/glx.h>

#include <fmt/format.h>

#include "platform/display_loss.h"
#include "platform/window_gl_context.h"

namespace ostrel::platform {

namespace {

// Context creation reports failures as X errors; they are caught here instead of ending the
// process through Xlib's default handler.
int g_x_error = 0;
int record_x_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

const int kContextAttributes[] = {
    GLX_CONTEXT_MAJOR_VERSION_ARB,    4,   GLX_CONTEXT_MINOR_VERSION_ARB, 5, GLX_CONTEXT_PROFILE_MASK_ARB,
    GLX_CONTEXT_CORE_PROFILE_BIT_ARB, None};

// Creates a 4.5 core context (sharing `share`'s objects when given), X errors caught.
expected<GLXContext, std::string> create_core_context(Display* dpy, GLXFBConfig config, GLXContext share) {
  XSync(dpy, False);
  g_x_error = 0;
  auto* previous = XSetErrorHandler(record_x_error);
  GLXContext ctx = glXCreateContextAttribsARB(dpy, config, share, True, kContextAttributes);
  XSync(dpy, False);
  XSetErrorHandler(previous);
  if (ctx == nullptr || g_x_error != 0) {
    if (ctx != nullptr) glXDestroyContext(dpy, ctx);
    return unexpected(fmt::format("no OpenGL 4.5 core context (X error {})", g_x_error));
  }
  return ctx;
}

}  // namespace

struct WindowGlContext::Impl {
  Display* display = nullptr;
  Window window = 0;
  GLXFBConfig config = nullptr;
  GLXContext context = nullptr;
};

struct WorkerGlContext::Impl {
  Display* display = nullptr;
  GLXContext context = nullptr;
};

expected<std::unique_ptr<WindowGlContext>, std::string> WindowGlContext::create(const NativeWindow& window) {
  if (!window.is_x11()) return unexpected(std::string("not an X11 window"));
  auto* dpy = static_cast<Display*>(window.x11_display);
  const auto xid = static_cast<Window>(window.x11_window);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, xid, &attrs) == 0)
    return unexpected(std::string("the window's attributes cannot be read"));
  const VisualID visual = XVisualIDFromVisual(attrs.visual);
  const int screen = XScreenNumberOfScreen(attrs.screen);
  if (!epoxy_has_glx_extension(dpy, screen, "GLX_ARB_create_context_profile"))
    return unexpected(std::string("GLX cannot create core-profile contexts"));

  const int wanted[] = {GLX_X_RENDERABLE,
                        True,
                        GLX_DRAWABLE_TYPE,
                        GLX_WINDOW_BIT,
                        GLX_RENDER_TYPE,
                        GLX_RGBA_BIT,
                        GLX_DOUBLEBUFFER,
                        True,
                        None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(dpy, screen, wanted, &count);
  if (configs == nullptr || count <= 0)
    return unexpected(std::string("no double-buffered OpenGL configuration"));
  // Of the configurations for the window's visual, one whose back buffer can encode to sRGB
  // is preferred: frames can then be drawn into it directly instead of being copied in.
  const bool srgb_known = epoxy_has_glx_extension(dpy, screen, "GLX_ARB_framebuffer_sRGB");
  GLXFBConfig chosen = nullptr;
  bool chosen_srgb = false;
  for (int i = 0; i < count && !chosen_srgb; ++i) {
    int id = 0;
    if (glXGetFBConfigAttrib(dpy, configs[i], GLX_VISUAL_ID, &id) != Success ||
        static_cast<VisualID>(id) != visual)
      continue;
    int srgb = 0;
    if (srgb_known) glXGetFBConfigAttrib(dpy, configs[i], GLX_FRAMEBUFFER_SRGB_CAPABLE_ARB, &srgb);
    if (chosen == nullptr || srgb != 0) {
      chosen = configs[i];
      chosen_srgb = srgb != 0;
    }
  }
  XFree(configs);
  if (chosen == nullptr)
    return unexpected(fmt::format("no OpenGL configuration for the window's visual 0x{:x}", visual));

  auto ctx = create_core_context(dpy, chosen, nullptr);
  if (!ctx) return unexpected(std::move(ctx.error()));
  std::unique_ptr<WindowGlContext> out(new WindowGlContext());
  out->impl_ = std::make_unique<Impl>();
  out->impl_->display = dpy;
  out->impl_->window = xid;
  out->impl_->config = chosen;
  out->impl_->context = *ctx;
  if (!out->make_current())
    return unexpected(std::string("the window's OpenGL context cannot be made current"));
  return out;
}

// With the X server gone a GLX call on its connection can wait forever for a reply that never
// comes; the contexts went with the server.
WindowGlContext::~WindowGlContext() {
  if (!impl_ || impl_->context == nullptr || display_lost()) return;
  if (glXGetCurrentContext() == impl_->context) glXMakeCurrent(impl_->display, None, nullptr);
  glXDestroyContext(impl_->display, impl_->context);
}

expected<std::unique_ptr<WorkerGlContext>, std::string> WindowGlContext::create_worker() const {
  auto ctx = create_core_context(impl_->display, impl_->config, impl_->context);
  if (!ctx) return unexpected(std::move(ctx.error()));
  std::unique_ptr<WorkerGlContext> out(new WorkerGlContext());
  out->impl_ = std::make_unique<WorkerGlContext::Impl>();
  out->impl_->display = impl_->display;
  out->impl_->context = *ctx;
  return out;
}

WorkerGlContext::~WorkerGlContext() {
  if (!impl_ || impl_->context == nullptr || display_lost()) return;
  if (glXGetCurrentContext() == impl_->context) glXMakeContextCurrent(impl_->display, None, None, nullptr);
  glXDestroyContext(impl_->display, impl_->context);
}

// A 4.5 core context needs no drawable to be current (GLX_ARB_create_context).
bool WorkerGlContext::make_current() {
  return glXMakeContextCurrent(impl_->display, None, None, impl_->context) == True;
}

void WorkerGlContext::release_current() { glXMakeContextCurrent(impl_->display, None, None, nullptr); }

bool WindowGlContext::make_current() {
  return glXMakeCurrent(impl_->display, impl_->window, impl_->context) == True;
}

void WindowGlContext::swap_buffers() { glXSwapBuffers(impl_->display, impl_->window); }

void WindowGlContext::set_swap_interval(int interval) {
  const int screen = DefaultScreen(impl_->display);
  if (epoxy_has_glx_extension(impl_->display, screen, "GLX_EXT_swap_control")) {
    glXSwapIntervalEXT(impl_->display, impl_->window, interval);
  } else if (epoxy_has_glx_extension(impl_->display, screen, "GLX_MESA_swap_control")) {
    glXSwapIntervalMESA(static_cast<unsigned>(interval));
  }
}

}  // namespace ostrel::platform
