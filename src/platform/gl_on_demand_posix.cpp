// OpenGL through libepoxy on first use: the renderer's, the GUI's and the contexts' GL, GLX and
// EGL calls reach epoxy through these definitions of its entry points, so that start-up neither
// maps libepoxy nor binds its several thousand entry points; it is opened with the first GL
// call, when a window or an offscreen context is made. Every entry point the program calls is
// listed here: one left out would bring the library back into every start. Without the library
// the calls do nothing and give zero, and the first one logs why.
#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>

#include <type_traits>

#include "platform/shared_library.h"

namespace ostrel::platform {
namespace {

LibraryOnFirstUse& epoxy_library() {
  static LibraryOnFirstUse library("libepoxy.so.0", "drawing with OpenGL");
  return library;
}

// A symbol's name as a template argument.
template <std::size_t N>
struct SymbolName {
  constexpr SymbolName(const char (&name)[N]) {  // NOLINT(google-explicit-constructor)
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  char text[N];
};

// An entry point as epoxy exports it: a pointer variable that starts at epoxy's own stub, which
// on its first call finds the driver's function and points the variable at it. The program's
// variable of the same name starts at `first`, which gives it the value of epoxy's (the stub) and
// makes the call. Once epoxy is loaded its own code reads and writes the program's variable in
// place of its own (the program's definition comes first in the lookup order), so the stub
// rewrites it, and later calls go straight to the driver. The variable is written without a
// lock, as epoxy does with its own: every thread that comes first writes the same value.
template <class Fn, Fn* Own, SymbolName Name>
struct EntryPoint;

template <class R, class... A, R (**Own)(A...), SymbolName Name>
struct EntryPoint<R (*)(A...), Own, Name> {
  using Fn = R (*)(A...);
  static R first(A... args) {
    static Fn* const epoxy_variable = static_cast<Fn*>(epoxy_library().find(Name.text));
    if (epoxy_variable == nullptr || *epoxy_variable == &first) {
      if constexpr (std::is_void_v<R>)
        return;
      else
        return R{};
    }
    *Own = *epoxy_variable;
    return (*Own)(args...);
  }
};

}  // namespace
}  // namespace ostrel::platform

using ostrel::platform::epoxy_library;

// Defines epoxy's entry point `name` (a pointer variable declared by epoxy's headers).
#define OSTREL_GL_ENTRY_POINT(name) \
  decltype(::name) name = &ostrel::platform::EntryPoint<decltype(::name), &::name, #name>::first;

// GL.
OSTREL_GL_ENTRY_POINT(epoxy_glAttachShader)
OSTREL_GL_ENTRY_POINT(epoxy_glBindBuffer)
OSTREL_GL_ENTRY_POINT(epoxy_glBindBufferRange)
OSTREL_GL_ENTRY_POINT(epoxy_glBindFramebuffer)
OSTREL_GL_ENTRY_POINT(epoxy_glBindSampler)
OSTREL_GL_ENTRY_POINT(epoxy_glBindTextureUnit)
OSTREL_GL_ENTRY_POINT(epoxy_glBindVertexArray)
OSTREL_GL_ENTRY_POINT(epoxy_glBlendEquationSeparatei)
OSTREL_GL_ENTRY_POINT(epoxy_glBlendFuncSeparatei)
OSTREL_GL_ENTRY_POINT(epoxy_glBlitNamedFramebuffer)
OSTREL_GL_ENTRY_POINT(epoxy_glCheckNamedFramebufferStatus)
OSTREL_GL_ENTRY_POINT(epoxy_glClear)
OSTREL_GL_ENTRY_POINT(epoxy_glClearColor)
OSTREL_GL_ENTRY_POINT(epoxy_glClearNamedFramebufferfv)
OSTREL_GL_ENTRY_POINT(epoxy_glClipControl)
OSTREL_GL_ENTRY_POINT(epoxy_glColorMask)
OSTREL_GL_ENTRY_POINT(epoxy_glColorMaski)
OSTREL_GL_ENTRY_POINT(epoxy_glCompileShader)
OSTREL_GL_ENTRY_POINT(epoxy_glCopyImageSubData)
OSTREL_GL_ENTRY_POINT(epoxy_glCreateBuffers)
OSTREL_GL_ENTRY_POINT(epoxy_glCreateFramebuffers)
OSTREL_GL_ENTRY_POINT(epoxy_glCreateProgram)
OSTREL_GL_ENTRY_POINT(epoxy_glCreateSamplers)
OSTREL_GL_ENTRY_POINT(epoxy_glCreateShader)
OSTREL_GL_ENTRY_POINT(epoxy_glCreateTextures)
OSTREL_GL_ENTRY_POINT(epoxy_glCreateVertexArrays)
OSTREL_GL_ENTRY_POINT(epoxy_glCullFace)
OSTREL_GL_ENTRY_POINT(epoxy_glDebugMessageCallback)
OSTREL_GL_ENTRY_POINT(epoxy_glDeleteBuffers)
OSTREL_GL_ENTRY_POINT(epoxy_glDeleteFramebuffers)
OSTREL_GL_ENTRY_POINT(epoxy_glDeleteProgram)
OSTREL_GL_ENTRY_POINT(epoxy_glDeleteSamplers)
OSTREL_GL_ENTRY_POINT(epoxy_glDeleteShader)
OSTREL_GL_ENTRY_POINT(epoxy_glDeleteTextures)
OSTREL_GL_ENTRY_POINT(epoxy_glDeleteVertexArrays)
OSTREL_GL_ENTRY_POINT(epoxy_glDepthFunc)
OSTREL_GL_ENTRY_POINT(epoxy_glDepthMask)
OSTREL_GL_ENTRY_POINT(epoxy_glDepthRangef)
OSTREL_GL_ENTRY_POINT(epoxy_glDetachShader)
OSTREL_GL_ENTRY_POINT(epoxy_glDisable)
OSTREL_GL_ENTRY_POINT(epoxy_glDisablei)
OSTREL_GL_ENTRY_POINT(epoxy_glDrawArraysInstancedBaseInstance)
OSTREL_GL_ENTRY_POINT(epoxy_glDrawElementsInstancedBaseVertexBaseInstance)
OSTREL_GL_ENTRY_POINT(epoxy_glEnable)
OSTREL_GL_ENTRY_POINT(epoxy_glEnableVertexArrayAttrib)
OSTREL_GL_ENTRY_POINT(epoxy_glEnablei)
OSTREL_GL_ENTRY_POINT(epoxy_glFinish)
OSTREL_GL_ENTRY_POINT(epoxy_glFlush)
OSTREL_GL_ENTRY_POINT(epoxy_glFrontFace)
OSTREL_GL_ENTRY_POINT(epoxy_glGenTextures)
OSTREL_GL_ENTRY_POINT(epoxy_glGetError)
OSTREL_GL_ENTRY_POINT(epoxy_glGetIntegerv)
OSTREL_GL_ENTRY_POINT(epoxy_glGetNamedBufferSubData)
OSTREL_GL_ENTRY_POINT(epoxy_glGetNamedFramebufferAttachmentParameteriv)
OSTREL_GL_ENTRY_POINT(epoxy_glGetObjectLabel)
OSTREL_GL_ENTRY_POINT(epoxy_glGetProgramInfoLog)
OSTREL_GL_ENTRY_POINT(epoxy_glGetProgramiv)
OSTREL_GL_ENTRY_POINT(epoxy_glGetShaderInfoLog)
OSTREL_GL_ENTRY_POINT(epoxy_glGetShaderiv)
OSTREL_GL_ENTRY_POINT(epoxy_glGetString)
OSTREL_GL_ENTRY_POINT(epoxy_glGetTextureImage)
OSTREL_GL_ENTRY_POINT(epoxy_glGetTextureSubImage)
OSTREL_GL_ENTRY_POINT(epoxy_glLinkProgram)
OSTREL_GL_ENTRY_POINT(epoxy_glMapNamedBufferRange)
OSTREL_GL_ENTRY_POINT(epoxy_glNamedBufferStorage)
OSTREL_GL_ENTRY_POINT(epoxy_glNamedBufferSubData)
OSTREL_GL_ENTRY_POINT(epoxy_glNamedFramebufferReadBuffer)
OSTREL_GL_ENTRY_POINT(epoxy_glNamedFramebufferTexture)
OSTREL_GL_ENTRY_POINT(epoxy_glObjectLabel)
OSTREL_GL_ENTRY_POINT(epoxy_glPixelStorei)
OSTREL_GL_ENTRY_POINT(epoxy_glPolygonMode)
OSTREL_GL_ENTRY_POINT(epoxy_glPopDebugGroup)
OSTREL_GL_ENTRY_POINT(epoxy_glPushDebugGroup)
OSTREL_GL_ENTRY_POINT(epoxy_glReadnPixels)
OSTREL_GL_ENTRY_POINT(epoxy_glSamplerParameterf)
OSTREL_GL_ENTRY_POINT(epoxy_glSamplerParameteri)
OSTREL_GL_ENTRY_POINT(epoxy_glScissor)
OSTREL_GL_ENTRY_POINT(epoxy_glShaderSource)
OSTREL_GL_ENTRY_POINT(epoxy_glTextureParameteri)
OSTREL_GL_ENTRY_POINT(epoxy_glTextureStorage2D)
OSTREL_GL_ENTRY_POINT(epoxy_glTextureSubImage2D)
OSTREL_GL_ENTRY_POINT(epoxy_glTextureView)
OSTREL_GL_ENTRY_POINT(epoxy_glUnmapNamedBuffer)
OSTREL_GL_ENTRY_POINT(epoxy_glUseProgram)
OSTREL_GL_ENTRY_POINT(epoxy_glVertexArrayAttribBinding)
OSTREL_GL_ENTRY_POINT(epoxy_glVertexArrayAttribFormat)
OSTREL_GL_ENTRY_POINT(epoxy_glVertexArrayAttribIFormat)
OSTREL_GL_ENTRY_POINT(epoxy_glVertexArrayBindingDivisor)
OSTREL_GL_ENTRY_POINT(epoxy_glVertexArrayElementBuffer)
OSTREL_GL_ENTRY_POINT(epoxy_glVertexArrayVertexBuffer)
OSTREL_GL_ENTRY_POINT(epoxy_glViewport)
OSTREL_GL_ENTRY_POINT(epoxy_glViewportIndexedf)

// GLX: the projection window's visual and the contexts on X11.
OSTREL_GL_ENTRY_POINT(epoxy_glXChooseFBConfig)
OSTREL_GL_ENTRY_POINT(epoxy_glXCreateContextAttribsARB)
OSTREL_GL_ENTRY_POINT(epoxy_glXDestroyContext)
OSTREL_GL_ENTRY_POINT(epoxy_glXGetCurrentContext)
OSTREL_GL_ENTRY_POINT(epoxy_glXGetFBConfigAttrib)
OSTREL_GL_ENTRY_POINT(epoxy_glXGetVisualFromFBConfig)
OSTREL_GL_ENTRY_POINT(epoxy_glXMakeContextCurrent)
OSTREL_GL_ENTRY_POINT(epoxy_glXMakeCurrent)
OSTREL_GL_ENTRY_POINT(epoxy_glXQueryExtension)
OSTREL_GL_ENTRY_POINT(epoxy_glXSwapBuffers)
OSTREL_GL_ENTRY_POINT(epoxy_glXSwapIntervalEXT)
OSTREL_GL_ENTRY_POINT(epoxy_glXSwapIntervalMESA)

// EGL: the offscreen contexts.
OSTREL_GL_ENTRY_POINT(epoxy_eglBindAPI)
OSTREL_GL_ENTRY_POINT(epoxy_eglCreateContext)
OSTREL_GL_ENTRY_POINT(epoxy_eglDestroyContext)
OSTREL_GL_ENTRY_POINT(epoxy_eglGetCurrentContext)
OSTREL_GL_ENTRY_POINT(epoxy_eglGetError)
OSTREL_GL_ENTRY_POINT(epoxy_eglGetPlatformDisplayEXT)
OSTREL_GL_ENTRY_POINT(epoxy_eglInitialize)
OSTREL_GL_ENTRY_POINT(epoxy_eglMakeCurrent)
OSTREL_GL_ENTRY_POINT(epoxy_eglQueryString)
OSTREL_GL_ENTRY_POINT(epoxy_eglTerminate)

// epoxy's own questions about the current context.
OSTREL_CALL_ON_FIRST_USE(epoxy_library(), 0, int, epoxy_gl_version, (void), ())
OSTREL_CALL_ON_FIRST_USE(epoxy_library(), false, bool, epoxy_is_desktop_gl, (void), ())
OSTREL_CALL_ON_FIRST_USE(epoxy_library(), false, bool, epoxy_has_gl_extension, (const char* extension),
                         (extension))
OSTREL_CALL_ON_FIRST_USE(epoxy_library(), false, bool, epoxy_has_glx_extension,
                         (Display * display, int screen, const char* extension), (display, screen, extension))
