// Presenting to a window: the window's OpenGL context seen as a WebGPU-style surface with
// capabilities, a configuration, a current frame texture and presentation. With
// OSTREL_DIRECT_PRESENT=1, frames are drawn straight into the window's back buffer where its
// colour encoding is the configured format's and the frame is not read back (the layer flips the
// clip origin and rectangles, so row 0 is still the top); otherwise they are drawn into an
// ordinary texture that presenting turns upright into the back buffer.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "util/expected.h"

struct SDL_Window;

namespace ostrel::gpu {

struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<PresentMode> present_modes;
  std::vector<CompositeAlphaMode> alpha_modes;
};

struct SurfaceConfiguration {
  std::uint32_t usage = TextureUsage::kRenderAttachment;
  TextureFormat format = TextureFormat::Rgba8UnormSrgb;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  PresentMode present_mode = PresentMode::Fifo;
  std::uint32_t desired_maximum_frame_latency = 1;
  CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
  std::vector<TextureFormat> view_formats;
  bool operator==(const SurfaceConfiguration&) const = default;
};

enum class SurfaceStatus : std::uint8_t {
  Success,
  Suboptimal,
  Timeout,
  Occluded,
  Outdated,
  Lost,
  Validation
};
std::string_view surface_status_name(SurfaceStatus status);  // "Success", ..., "Validation"

struct SurfaceTexture {
  Texture texture;
  SurfaceStatus status = SurfaceStatus::Success;
};

// The SDL OpenGL attributes a window needs for a surface (OpenGL 4.5 core, 8-bit alpha for a
// per-pixel transparent window). Call before creating the window with SDL_WINDOW_OPENGL.
void prepare_window_gl_attributes();

// Makes the windows created from now on per-pixel transparent where the window system needs a
// visual of its own for that (X11: a depth-32 visual with alpha). The error says why that is
// not possible; such a window is then opaque. Undone by clear_transparent_window_visual().
expected<void, std::string> select_transparent_window_visual();
void clear_transparent_window_visual();

class Surface {
 public:
  // Creates the OpenGL context of an SDL window made with SDL_WINDOW_OPENGL and makes it
  // current. The window must outlive the surface.
  static expected<Surface, std::string> create_for_window(SDL_Window* window);
  Surface() = default;

  // The context to build the device on.
  std::shared_ptr<Context> context() const;
  SurfaceCapabilities capabilities() const;
  void configure(Device& device, const SurfaceConfiguration& configuration);
  const std::optional<SurfaceConfiguration>& configuration() const;
  // Whether the configured frames are drawn straight into the window's back buffer.
  bool draws_into_back_buffer() const;
  // The texture to draw this frame into (the back buffer itself when drawn into directly:
  // see Texture::is_window_back_buffer). Validation when the surface is not configured,
  // Suboptimal when the window's drawable size no longer matches the configuration.
  SurfaceTexture get_current_texture();
  // Shows the frame drawn into the current texture.
  void present();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::gpu
