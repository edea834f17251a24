#include "gpu/surface.h"

#include <SDL2/SDL.h>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include "gpu/gpu_internal.h"
#include "platform/env.h"
#include "platform/input_shape.h"
#include "platform/window_gl_context.h"
#include "platform/window_visual.h"

namespace ostrel::gpu {

std::string_view surface_status_name(SurfaceStatus status) {
  switch (status) {
    case SurfaceStatus::Success:
      return "Success";
    case SurfaceStatus::Suboptimal:
      return "Suboptimal";
    case SurfaceStatus::Timeout:
      return "Timeout";
    case SurfaceStatus::Occluded:
      return "Occluded";
    case SurfaceStatus::Outdated:
      return "Outdated";
    case SurfaceStatus::Lost:
      return "Lost";
    case SurfaceStatus::Validation:
      return "Validation";
  }
  return "Validation";
}

void prepare_window_gl_attributes() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_ALPHA_SIZE, 8);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
}

expected<void, std::string> select_transparent_window_visual() {
  // Only the X11 video driver picks visuals; elsewhere SDL's GL attributes are enough.
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::string_view(driver) != "x11") return {};
  auto visual = platform::find_transparent_gl_visual();
  if (!visual) return unexpected(visual.error());
  SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, fmt::format("0x{:x}", *visual).c_str());
  return {};
}

void clear_transparent_window_visual() { SDL_SetHint(SDL_HINT_VIDEO_X11_WINDOW_VISUALID, ""); }

namespace {

// A context in the window context's group with no drawable, for the uploader thread.
class WindowWorkerContext final : public Context {
 public:
  WindowWorkerContext(std::unique_ptr<platform::WorkerGlContext> native, const Context* group)
      : native_(std::move(native)) {
    group_ = group;
  }
  bool make_current() override { return native_->make_current(); }
  void release_current() override { native_->release_current(); }

 private:
  std::unique_ptr<platform::WorkerGlContext> native_;
};

// The window's context: on X11 one made for the window's own visual (which may carry alpha);
// elsewhere, or when that is refused, SDL's.
class WindowContext final : public Context {
 public:
  WindowContext(SDL_Window* window, std::unique_ptr<platform::WindowGlContext> native)
      : window_(window), native_(std::move(native)) {}
  WindowContext(SDL_Window* window, SDL_GLContext context) : window_(window), sdl_(context) {}
  ~WindowContext() override { retire(); }
  // The window's thread, as its surface goes: the context ends now, while its window and the
  // display connection are still open, even where an object made in it is still held on
  // another thread (a picture decode in flight at exit), whose later release then deletes
  // nothing.
  void retire() {
    if (retired_) return;
    retired_ = true;
    detail::forget_current(*this);
    native_.reset();
    if (sdl_ != nullptr) SDL_GL_DeleteContext(sdl_);
    sdl_ = nullptr;
  }
  bool make_current() override {
    if (retired_) return false;
    return native_ ? native_->make_current() : SDL_GL_MakeCurrent(window_, sdl_) == 0;
  }
  // Only the platform's own window context shares with a drawable-less one.
  expected<std::unique_ptr<Context>, std::string> create_shared() override {
    if (retired_) return unexpected(std::string("the window's OpenGL context has ended"));
    if (!native_) return Context::create_shared();
    auto worker = native_->create_worker();
    if (!worker) return unexpected(std::move(worker.error()));
    return std::unique_ptr<Context>(std::make_unique<WindowWorkerContext>(std::move(*worker), this));
  }
  void swap() {
    if (native_)
      native_->swap_buffers();
    else
      SDL_GL_SwapWindow(window_);
  }
  void set_swap_interval(int interval) {
    if (native_)
      native_->set_swap_interval(interval);
    else
      SDL_GL_SetSwapInterval(interval);
  }
  SDL_Window* window() const { return window_; }

 private:
  SDL_Window* window_;
  std::unique_ptr<platform::WindowGlContext> native_;
  SDL_GLContext sdl_ = nullptr;
  bool retired_ = false;  // the window's thread only
};

}  // namespace

struct Surface::State {
  std::shared_ptr<WindowContext> context;
  std::optional<SurfaceConfiguration> configuration;
  Device device;
  // Frames are drawn straight into the window's back buffer when its encoding is the
  // configured format's and nothing needs the frame as a texture; otherwise into `frame`,
  // which presenting copies upright into the back buffer.
  bool direct = false;
  Texture back_buffer;        // the back buffer as the layer's target (direct only)
  Texture frame;              // made when first needed
  GLuint frame_raw_view = 0;  // the same storage seen as plain rgba8, so presenting copies bytes
  GLuint read_framebuffer = 0;
  bool frame_drawn = false;  // the current texture handed out is `frame`

  void release_frame() {
    if (read_framebuffer != 0) glDeleteFramebuffers(1, &read_framebuffer);
    if (frame_raw_view != 0) glDeleteTextures(1, &frame_raw_view);
    read_framebuffer = 0;
    frame_raw_view = 0;
    frame = {};
  }
  // The offscreen frame of the configured size, made on first use.
  bool ensure_frame() {
    if (frame) return true;
    TextureDescriptor d;
    d.label = "surface_frame";
    d.size = {std::max<std::uint32_t>(1, configuration->width),
              std::max<std::uint32_t>(1, configuration->height)};
    d.format = configuration->format;
    d.usage = configuration->usage | TextureUsage::kCopySrc;
    frame = device.create_texture(d);
    if (!frame) return false;
    glGenTextures(1, &frame_raw_view);
    glTextureView(frame_raw_view, GL_TEXTURE_2D, frame.gl_name(), GL_RGBA8, 0, 1, 0, 1);
    glCreateFramebuffers(1, &read_framebuffer);
    glNamedFramebufferTexture(read_framebuffer, GL_COLOR_ATTACHMENT0, frame_raw_view, 0);
    return true;
  }
  ~State() {
    if (!context) return;
    if (activate(*context)) release_frame();
    back_buffer = {};
    context->retire();
  }
};

namespace {

// Whether the window's back buffer stores colours the way `format` does: sRGB-encoded for an
// sRGB format, as given otherwise.
bool back_buffer_encodes_like(TextureFormat format) {
  GLint encoding = GL_LINEAR;
  glGetNamedFramebufferAttachmentParameteriv(0, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING,
                                             &encoding);
  return (encoding == GL_SRGB) == is_srgb(format);
}

}  // namespace

expected<Surface, std::string> Surface::create_for_window(SDL_Window* window) {
  if (window == nullptr) return unexpected(std::string("no window to draw into"));
  if ((SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL) == 0)
    return unexpected(std::string("the window was not created for OpenGL"));
  prepare_window_gl_attributes();
  Surface surface;
  surface.state_ = std::make_shared<State>();
  std::unique_ptr<platform::WindowGlContext> native_gl;
  if (auto native = platform::native_window_of(window)) {
    auto made = platform::WindowGlContext::create(*native);
    if (made) {
      native_gl = std::move(*made);
    } else if (platform::window_depth(native->x11_display, native->x11_window) == 32) {
      // SDL's own context is made for the display's default visual and could not present
      // into a window with alpha.
      return unexpected(fmt::format("OpenGL context creation failed: {}", made.error()));
    }
  }
  if (native_gl) {
    surface.state_->context = std::make_shared<WindowContext>(window, std::move(native_gl));
  } else {
    SDL_GLContext gl = SDL_GL_CreateContext(window);
    if (gl == nullptr) return unexpected(fmt::format("OpenGL context creation failed: {}", SDL_GetError()));
    surface.state_->context = std::make_shared<WindowContext>(window, gl);
  }
  if (!activate(*surface.state_->context))
    return unexpected(fmt::format("the window's OpenGL context cannot be made current: {}", SDL_GetError()));
  return surface;
}

std::shared_ptr<Context> Surface::context() const { return state_ ? state_->context : nullptr; }

SurfaceCapabilities Surface::capabilities() const {
  SurfaceCapabilities caps;
  caps.formats = {TextureFormat::Rgba8UnormSrgb, TextureFormat::Rgba8Unorm};
  // OpenGL presents through swap intervals: 1 waits for the vertical blank, 0 does not.
  caps.present_modes = {PresentMode::Fifo, PresentMode::Immediate};
  GLint alpha_bits = 0;
  if (state_ && activate(*state_->context))
    glGetNamedFramebufferAttachmentParameteriv(0, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE,
                                               &alpha_bits);
  // Compositors treat a window's alpha channel as pre-multiplied.
  if (alpha_bits >= 8) caps.alpha_modes.push_back(CompositeAlphaMode::PreMultiplied);
  caps.alpha_modes.push_back(CompositeAlphaMode::Opaque);
  return caps;
}

const std::optional<SurfaceConfiguration>& Surface::configuration() const { return state_->configuration; }

void Surface::configure(Device& device, const SurfaceConfiguration& configuration) {
  auto& s = *state_;
  s.device = device;
  activate(*s.context);
  s.release_frame();
  s.back_buffer = {};
  s.configuration = configuration;
  s.context->set_swap_interval(configuration.present_mode == PresentMode::Immediate ? 0 : 1);
  // A frame that is sampled or copied from afterwards must be a texture of its own.
  const bool read_as_texture =
      (configuration.usage &
       (TextureUsage::kTextureBinding | TextureUsage::kCopySrc | TextureUsage::kStorageBinding)) != 0;
  // Drawing into the window directly is asked for with OSTREL_DIRECT_PRESENT=1. On Mesa's
  // software rasteriser on X a window drawn into directly was seen, now and then, to keep showing
  // an opaque black frame after being drawn again, which the copy from a texture never does, and
  // the direct path has not been seen on a hardware driver yet: until it has, the copy stays.
  const bool direct_asked = platform::get_env("OSTREL_DIRECT_PRESENT") == "1";
  s.direct = !read_as_texture && direct_asked &&
             (configuration.format == TextureFormat::Rgba8UnormSrgb ||
              configuration.format == TextureFormat::Rgba8Unorm) &&
             back_buffer_encodes_like(configuration.format);
  if (s.direct)
    s.back_buffer = detail::window_back_buffer(
        s.context, "surface_back_buffer", configuration.format,
        {std::max<std::uint32_t>(1, configuration.width), std::max<std::uint32_t>(1, configuration.height)});
}

bool Surface::draws_into_back_buffer() const { return state_ && state_->direct; }

SurfaceTexture Surface::get_current_texture() {
  auto& s = *state_;
  s.frame_drawn = false;
  if (!s.configuration) return {{}, SurfaceStatus::Validation};
  int w = 0;
  int h = 0;
  SDL_GL_GetDrawableSize(s.context->window(), &w, &h);
  if (w <= 0 || h <= 0) return {{}, SurfaceStatus::Occluded};
  const bool matches = static_cast<std::uint32_t>(w) == s.configuration->width &&
                       static_cast<std::uint32_t>(h) == s.configuration->height;
  // A drawable of another size (until the surface is configured again) gets the frame scaled
  // into it on present, as it always did.
  if (s.direct && matches) return {s.back_buffer, SurfaceStatus::Success};
  if (!s.ensure_frame()) return {{}, SurfaceStatus::Validation};
  s.frame_drawn = true;
  return {s.frame, matches ? SurfaceStatus::Success : SurfaceStatus::Suboptimal};
}

void Surface::present() {
  auto& s = *state_;
  if (!s.configuration) return;
  const bool through_frame = s.frame_drawn && s.frame;
  if (through_frame) {
    int w = 0;
    int h = 0;
    SDL_GL_GetDrawableSize(s.context->window(), &w, &h);
    const auto fw = static_cast<GLint>(s.frame.size().width);
    const auto fh = static_cast<GLint>(s.frame.size().height);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_FRAMEBUFFER_SRGB);
    // The frame's row 0 is its top; the back buffer's row 0 is its bottom, so flip vertically.
    glBlitNamedFramebuffer(s.read_framebuffer, 0, 0, 0, fw, fh, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glEnable(GL_FRAMEBUFFER_SRGB);
    glEnable(GL_SCISSOR_TEST);
  }
  s.frame_drawn = false;
  s.context->swap();
}

}  // namespace ostrel::gpu
