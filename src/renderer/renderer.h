// The projection renderer: the `Renderer` owns every GPU resource of the projection output
// (device and queue, window surface or offscreen target, pipelines, per-surface buffers and
// bind groups, the panorama sphere, object-rendering support and the content state the passes
// read), and draws each enabled surface through its own off-axis projection.
//
// Loop thread only: the Renderer belongs to the thread that runs the loop of the run mode
// (the window's event loop, or the offscreen loop); other threads reach it through commands.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/surface.h"
#include "profile/profile.h"
#include "renderer/equirect_math.h"
#include "renderer/projection.h"
#include "util/expected.h"

struct SDL_Window;

namespace ostrel::renderer {

inline constexpr std::string_view kLogTarget = "ostrel_runtime::renderer";

// What the frame's content pass draws.
enum class RenderContentMode : std::uint8_t {
  TestPattern = 0,
  Equirect = 1,
  Video = 2,
  GaussianSplat = 3,
  None = 4
};

// Position x, y, z then texture coordinate u, v: five f32, 20 bytes, tightly packed.
struct SphereVertex {
  float position[3];
  float uv[2];
};
static_assert(sizeof(SphereVertex) == 20);
using QuadVertex = SphereVertex;

struct UvSphere {
  std::vector<SphereVertex> vertices;  // 2145
  std::vector<std::uint32_t> indices;  // 12288
};

// The unit sphere panoramas and 360-degree video are drawn on: 33 rings x 65 steps.
UvSphere build_uv_sphere();

// Uniform block sizes in bytes (std140 / WGSL layouts of the shaders).
inline constexpr std::uint64_t kTestPatternUniformSize = 112;
inline constexpr std::uint64_t kSphereUniformSize = 96;
inline constexpr std::uint64_t kVideoUniformSize = 96;
inline constexpr std::uint64_t kSplatUniformSize = 80;
inline constexpr std::uint64_t kObjectUniformSize = 192;
inline constexpr std::uint32_t kObjectSlotsPerSurface = 32;

// Surface configuration choices, from the capability lists (none only for an empty list).
std::optional<gpu::TextureFormat> select_surface_format(std::span<const gpu::TextureFormat> formats);
gpu::PresentMode select_present_mode(std::span<const gpu::PresentMode> modes);
std::optional<gpu::CompositeAlphaMode> select_alpha_mode(std::span<const gpu::CompositeAlphaMode> modes);

// The projection parameters copied into every video uniform buffer.
struct VideoParams {
  float uv_u_offset = 0.0f;
  std::uint32_t projection_type = 0;  // 0 equirectangular, 1 equi-angular cubemap
  std::uint32_t stereo_mode = 0;      // 0 mono, 1 side by side, 2 top and bottom
};

struct EquirectTextures {
  gpu::Texture current;
  gpu::TextureView current_view;
  std::optional<gpu::Texture> previous;
  std::optional<gpu::TextureView> previous_view;
};

struct VideoTextures {
  gpu::Texture y;   // r8unorm, W x H
  gpu::Texture uv;  // rg8unorm, W/2 x H/2
};

// Colour r, g, b; ambient strength; light direction x, y, z; light intensity.
using LightParams = std::array<float, 8>;
inline constexpr LightParams kDefaultLightParams{0.32f, 0.34f, 0.38f, 0.42f, -0.35f, 0.78f, 0.52f, 0.9f};

class Renderer {
 public:
  // The projection window's renderer: draws into the window (made with SDL_WINDOW_OPENGL; see
  // gpu::prepare_window_gl_attributes). The window must outlive the Renderer. The error text
  // is shown to the operator.
  static expected<Renderer, std::string> create(SDL_Window* window, profile::RoomProfile profile);
  // The offscreen renderer: draws into its own target texture of width x height pixels with
  // no window and no display server; labels carry the suffix "_offscreen".
  static expected<Renderer, std::string> create_offscreen(profile::RoomProfile profile, std::uint32_t width,
                                                          std::uint32_t height);

  Renderer(Renderer&&) = default;
  Renderer& operator=(Renderer&&) = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  ~Renderer();

  // Rebuilds the per-surface resources for another profile, keeping loaded content. The
  // uniform buffers and bind groups are reused when the enabled-surface count is unchanged.
  void update_profile(profile::RoomProfile profile);

  // The colour target size: the surface configuration's, else the offscreen target's.
  gpu::Extent2d target_size() const;
  // The view state every pass builds its surface matrices from.
  ViewState view_state() const;
  // The enabled surfaces of the profile, in profile order (index = enabled position).
  std::vector<const profile::Surface*> enabled_surfaces() const;
  // The offscreen target's default view (empty for the window renderer).
  gpu::TextureView offscreen_target_view() const {
    return offscreen_target ? gpu::TextureView(*offscreen_target) : gpu::TextureView();
  }
  // The suffix this renderer's labels carry ("" or "_offscreen").
  const std::string& label_suffix() const { return label_suffix_; }

  // ---- GPU core
  gpu::Device device;
  gpu::Queue queue;
  std::optional<gpu::Surface> surface;
  std::optional<gpu::SurfaceConfiguration> surface_config;
  std::optional<gpu::Texture> offscreen_target;  // offscreen only: what frames are drawn into
  gpu::TextureFormat color_format = gpu::TextureFormat::Rgba8UnormSrgb;

  // ---- Pipelines, layouts and modules
  gpu::ShaderModule tp_shader;
  gpu::RenderPipeline tp_pipeline;
  gpu::BindGroupLayout tp_bind_group_layout;
  gpu::ShaderModule sphere_shader;
  gpu::RenderPipeline sphere_pipeline;
  // The same sphere with one texture sample a pixel, for frames without fade or blur.
  gpu::ShaderModule sphere_still_shader;
  gpu::RenderPipeline sphere_still_pipeline;
  gpu::BindGroupLayout sphere_bind_group_layout;
  gpu::ShaderModule video_shader;
  gpu::RenderPipeline video_pipeline;
  gpu::BindGroupLayout video_bind_group_layout;
  // Made by the splat and object pipeline builders; empty until those passes exist.
  gpu::RenderPipeline splat_pipeline;
  gpu::BindGroupLayout splat_bind_group_layout;
  gpu::RenderPipeline object_pipeline;
  gpu::BindGroupLayout object_bind_group_layout;
  gpu::BindGroupLayout material_bind_group_layout;

  // ---- Per-surface lists, indexed by enabled position
  std::vector<gpu::Buffer> tp_uniform_buffers;
  std::vector<gpu::BindGroup> tp_bind_groups;
  std::vector<gpu::Buffer> tp_vertex_buffers;
  std::vector<gpu::Buffer> sphere_uniform_buffers;
  std::vector<gpu::BindGroup> sphere_bind_groups;
  std::vector<gpu::Buffer> sphere_overlay_uniform_buffers;
  std::vector<gpu::BindGroup> sphere_overlay_bind_groups;
  std::vector<gpu::Buffer> video_uniform_buffers;
  std::vector<gpu::BindGroup> video_bind_groups;
  std::vector<gpu::Buffer> splat_uniform_buffers;
  std::vector<gpu::BindGroup> splat_bind_groups;
  std::vector<gpu::Buffer> object_uniform_buffers;  // 32 slots per enabled surface
  std::vector<gpu::BindGroup> object_bind_groups;

  // ---- Sphere mesh
  gpu::Buffer sphere_vertex_buffer;
  gpu::Buffer sphere_index_buffer;
  std::uint32_t sphere_index_count = 0;

  // ---- Object support
  gpu::Sampler object_material_sampler;
  std::optional<gpu::BindGroup> default_material_bind_group;
  gpu::Texture object_depth_texture;
  gpu::TextureView object_depth_view;
  gpu::Extent2d depth_size;
  LightParams light_params = kDefaultLightParams;

  // ---- Content state read by the passes
  profile::RoomProfile profile;
  RenderContentMode content_mode = RenderContentMode::None;
  float eye_level_offset_m = 0.0f;
  float content_zoom = 1.0f;
  VideoParams video_params;
  std::optional<EquirectTextures> equirect_textures;
  std::optional<gpu::Sampler> equirect_sampler;
  std::optional<VideoTextures> video_textures;
  // A content bind group cached by the image and video passes; dropped on profile changes.
  std::optional<gpu::BindGroup> cached_content_bind_group;
  // Fade and motion-blur state of the panorama pass.
  EquirectTransitionState equirect_transition;

  // ---- View and scene state of the passes
  float yaw_degrees = 0.0f;
  float pitch_degrees = 0.0f;
  float content_yaw_offset_degrees = 0.0f;
  Vec3 splat_camera_position{0.0f, 0.0f, 0.0f};
  Vec3 environment_camera_position{0.0f, 1.6f, 0.0f};  // metres

 private:
  Renderer() = default;
  static expected<Renderer, std::string> build(Renderer renderer, std::string_view context_text);
  std::string label(std::string_view base) const { return std::string(base) + label_suffix_; }
  std::string label_suffix_;
};

// One quad vertex buffer per enabled surface, in enabled order, labelled "tp_vb_<Role>".
std::vector<gpu::Buffer> create_surface_quad_buffers(gpu::Device& device,
                                                     std::span<const profile::Surface> surfaces,
                                                     std::string_view label_suffix = "");
// The six vertices of a surface's quad (two triangles, stored corners, no eye-level adjustment).
std::array<QuadVertex, 6> surface_quad_vertices(const profile::Surface& surface);

// A trilinear sampler with the given address modes, as every textured pass uses.
gpu::SamplerDescriptor linear_sampler(std::string label, gpu::AddressMode u, gpu::AddressMode v,
                                      gpu::AddressMode w);

// The role tint of the test pattern (r, g, b).
std::array<float, 3> role_tint(profile::SurfaceRole role);
// The 112-byte uniform block of the test pattern.
std::array<std::byte, kTestPatternUniformSize> test_pattern_uniforms(const Mat4& mvp,
                                                                     profile::SurfaceRole role);

// A surface's viewport in target pixels (x, y, width, height): its viewport rectangle scaled
// from reference-mosaic pixels to the target when both mosaic dimensions are non-zero.
std::array<float, 4> surface_viewport_px(const Renderer& renderer, const profile::Surface& surface);
std::array<float, 4> surface_viewport_px(const profile::RoomProfile& profile, const profile::Surface& surface,
                                         gpu::Extent2d target);
// A float converted to u32 with saturation (negative or NaN 0, fractions cut off).
std::uint32_t saturate_to_u32(float value);

// Draws the test pattern on every enabled surface into `target` (one pass "tp_all").
void render_test_pattern(Renderer& renderer, const gpu::TextureView& target, gpu::CommandEncoder& encoder);

// Lighting estimate of an RGBA panorama (row 0 looks straight up). The buffer must hold
// width x height x 4 bytes; a short buffer is refused.
expected<LightParams, std::string> estimate_panorama_lighting(std::uint32_t width, std::uint32_t height,
                                                              std::span<const std::uint8_t> rgba);

// ---- Panorama display (equirect.cpp)

// Uploads a panorama (width x height RGBA bytes, top row first; row 0 looks straight up) as the
// current image, keeps the one before it for the fade, rebuilds the sphere bind groups and
// switches the content mode to Equirect. A buffer shorter than width x height x 4, a zero side
// or a side over the device's texture limit is refused and nothing changes.
expected<ImageTransition, std::string> load_equirect_image(Renderer& renderer, std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> rgba);
// Draws the current panorama on every enabled surface into `target` (one pass "sphere_all"),
// with the outgoing image as a fading overlay while a transition runs.
void render_equirect(Renderer& renderer, const gpu::TextureView& target, gpu::CommandEncoder& encoder);
// Content zoom back to 1 (renderer and every video uniform block).
void reset_content_zoom(Renderer& renderer);
// Unbinds all content (bind groups, video textures) and sets the content mode to None; the
// panorama textures, the sampler and the transition state stay.
void clear_content(Renderer& renderer);

}  // namespace ostrel::renderer
