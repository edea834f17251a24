// The panorama pass: a still equirectangular image on the inside of the unit sphere, one draw
// per enabled surface (one render pass "sphere_all"), with the outgoing image as a fading,
// blurred overlay while a new one fades in, and a horizontal motion blur while the view turns
// fast. Owns the images, their sampler, the fade state and the lighting estimate of the
// current image. Loop thread only.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "renderer/equirect_math.h"
#include "renderer/passes/pass_support.h"

namespace ostrel::renderer {

// The sphere shader's uniform block (std140).
struct SphereUniforms {
  Mat4 mvp{};
  float texture_mix = 1.0f;  // 0 previous .. 1 current
  float blur_radius = 0.0f;
  float content_zoom = 1.0f;
  float alpha = 1.0f;
  float motion_blur = 0.0f;  // signed horizontal radius, texture-coordinate units
  std::array<float, 3> reserved{};
};
static_assert(sizeof(SphereUniforms) == 96);
static_assert(offsetof(SphereUniforms, texture_mix) == 64);
static_assert(offsetof(SphereUniforms, alpha) == 76);
static_assert(offsetof(SphereUniforms, motion_blur) == 80);

// Colour r, g, b; ambient strength; light direction x, y, z; light intensity.
using LightParams = std::array<float, 8>;
inline constexpr LightParams kDefaultLightParams{0.32f, 0.34f, 0.38f, 0.42f, -0.35f, 0.78f, 0.52f, 0.9f};

// Lighting estimate of an RGBA panorama (row 0 looks straight up). The buffer must hold
// width x height x 4 bytes; a short buffer is refused.
expected<LightParams, std::string> estimate_panorama_lighting(std::uint32_t width, std::uint32_t height,
                                                              std::span<const std::uint8_t> rgba);

struct EquirectTextures {
  gpu::Texture current;
  gpu::TextureView current_view;
  std::optional<gpu::Texture> previous;
  std::optional<gpu::TextureView> previous_view;
};

class PanoramaPass {
 public:
  [[nodiscard]] static expected<PanoramaPass, std::string> create(gpu::Device& device,
                                                                  gpu::TextureFormat format,
                                                                  std::string_view label_suffix);
  PanoramaPass() = default;

  // The per-surface uniform buffers (main and overlay) for a profile, at construction and on
  // every profile change; kept while the enabled-surface count stays the same, else made again
  // with the loaded image bound to them.
  void set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile);

  // Uploads an image (width x height RGBA, row 0 looks straight up) as the current one, keeping
  // the one before it for the fade. A buffer shorter than width x height x 4, a zero side or a
  // side over the device's texture limit is refused and nothing changes.
  [[nodiscard]] expected<ImageTransition, std::string> load_image(gpu::Device& device, gpu::Queue& queue,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  std::span<const std::uint8_t> rgba);
  // The texture an image of width x height is shown from.
  gpu::TextureDescriptor texture_descriptor(std::uint32_t width, std::uint32_t height) const;
  // Shows a texture already filled (on the uploader thread) as the current image, with the
  // lighting estimated from its pixels; otherwise as load_image. A texture that is empty, not
  // sampled or over the device's texture limit is refused and nothing changes.
  [[nodiscard]] expected<ImageTransition, std::string> show_texture(gpu::Device& device, gpu::Texture texture,
                                                                    const LightParams& light);
  // Unbinds the image from the pass; the textures, the sampler and the fade state stay.
  void unbind();
  // Whether an image is bound, so that the pass draws.
  bool has_image() const { return !bind_groups.empty(); }
  // Whether the next frame differs from the last one by time alone: a fade or a motion blur runs.
  bool animating() const;
  // Changes with every image loaded, bound or unbound.
  std::uint64_t serial() const { return serial_; }

  // Draws the bound image on every enabled surface into `target`, cleared to black first.
  void draw(const PassFrame& frame, gpu::CommandEncoder& encoder, const gpu::TextureView& target);

  gpu::RenderPipeline pipeline;
  // The same sphere with one texture sample a pixel and no blending, for frames without fade
  // or blur; the second one also without the content-zoom mapping, for zoom 1.
  gpu::RenderPipeline still_pipeline;
  gpu::RenderPipeline still_zoom_one_pipeline;
  gpu::BindGroupLayout bind_group_layout;
  SphereMesh mesh;
  // Per enabled surface.
  std::vector<gpu::Buffer> uniform_buffers;
  std::vector<gpu::BindGroup> bind_groups;
  std::vector<gpu::Buffer> overlay_uniform_buffers;
  std::vector<gpu::BindGroup> overlay_bind_groups;

  std::optional<EquirectTextures> textures;
  std::optional<gpu::Sampler> sampler;
  EquirectTransitionState transition;
  // The current image's light, for objects drawn in front of it.
  LightParams light_params = kDefaultLightParams;

 private:
  void rebuild_bind_groups(gpu::Device& device);
  void release_outgoing();
  expected<ImageTransition, std::string> swap_in(gpu::Device& device, gpu::Texture texture,
                                                 const LightParams& light);
  std::string label_suffix_;
  std::uint64_t serial_ = 0;
};

}  // namespace ostrel::renderer
