// EGL surfaceless contexts: Mesa's surfaceless platform needs neither X11 nor a DRM device,
// so the offscreen renderer and its tests run on headless machines and in CI.
#include "platform/gl_context.h"

#include <epoxy/egl.h>
#include <fmt/format.h>

namespace ostrel::platform {

namespace {

std::string egl_error_text(const char* step) {
  return fmt::format("{} (EGL error 0x{:04x})", step, static_cast<unsigned>(eglGetError()));
}

bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view all(list);
  std::size_t pos = 0;
  while ((pos = all.find(name, pos)) != std::string_view::npos) {
    const bool starts = pos == 0 || all[pos - 1] == ' ';
    const bool ends = pos + name.size() == all.size() || all[pos + name.size()] == ' ';
    if (starts && ends) return true;
    pos += name.size();
  }
  return false;
}

const EGLint kCoreContextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                         4,
                                         EGL_CONTEXT_MINOR_VERSION,
                                         5,
                                         EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                         EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                         EGL_NONE};

}  // namespace

expected<std::unique_ptr<OffscreenGlContext>, std::string> OffscreenGlContext::create() {
  const char* client_ext = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client_ext, "EGL_MESA_platform_surfaceless"))
    return unexpected(std::string("EGL surfaceless platform not available"));
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return unexpected(egl_error_text("no EGL display"));
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) != EGL_TRUE)
    return unexpected(egl_error_text("EGL initialisation failed"));
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    eglTerminate(display);
    return unexpected(egl_error_text("EGL has no OpenGL API"));
  }
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, kCoreContextAttributes);
  if (context == EGL_NO_CONTEXT) {
    auto text = egl_error_text("no OpenGL 4.5 core context");
    eglTerminate(display);
    return unexpected(std::move(text));
  }
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
    auto text = egl_error_text("could not make the OpenGL context current");
    eglDestroyContext(display, context);
    eglTerminate(display);
    return unexpected(std::move(text));
  }
  std::unique_ptr<OffscreenGlContext> result(new OffscreenGlContext());
  result->display_ = display;
  result->context_ = context;
  return result;
}

expected<std::unique_ptr<OffscreenGlContext>, std::string> OffscreenGlContext::create_shared() const {
  auto display = static_cast<EGLDisplay>(display_);
  EGLContext context =
      eglCreateContext(display, EGL_NO_CONFIG_KHR, static_cast<EGLContext>(context_), kCoreContextAttributes);
  if (context == EGL_NO_CONTEXT) return unexpected(egl_error_text("no shared OpenGL 4.5 core context"));
  std::unique_ptr<OffscreenGlContext> result(new OffscreenGlContext());
  result->display_ = display;
  result->context_ = context;
  return result;
}

void OffscreenGlContext::release_current() {
  eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

OffscreenGlContext::~OffscreenGlContext() {
  if (display_ == nullptr) return;
  auto display = static_cast<EGLDisplay>(display_);
  if (eglGetCurrentContext() == static_cast<EGLContext>(context_))
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display, static_cast<EGLContext>(context_));
  // The display is shared process-wide by EGL; terminating it would pull it from under any
  // other live context, so it stays initialised.
}

bool OffscreenGlContext::make_current() {
  return eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE,
                        static_cast<EGLContext>(context_)) == EGL_TRUE;
}

}  // namespace ostrel::platform
