// The 360-degree video pass: NV12 frames (a luma and a chroma plane) on the inside of the unit
// sphere, equirectangular or equi-angular cubemap, mono or stereo (one render pass
// "sphere_video_all"). Frames reach it through `upload_frame` or `set_frame_textures`. Loop
// thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "renderer/passes/pass_support.h"
#include "renderer/passes/video_remap.h"

namespace ostrel::renderer {

// Where a frame's pixels are mapped onto the walls.
enum class VideoSampling : std::uint8_t {
  // The planes as textures, sampled per fragment by the sphere shader.
  SphereShader,
  // Each wall's picture remapped from the frame on the CPU through its coordinate table and
  // uploaded as one texture: a driver that rasterises on the CPU does the shader's per-pixel
  // direction maths, filtering and conversion far slower than tables and integer sampling.
  CpuRemap,
};
std::string_view video_sampling_name(VideoSampling sampling);  // "sphere shader", "CPU remap"
// The CPU remap on a software driver, the sphere shader on any other.
VideoSampling video_sampling_for(const gpu::AdapterInfo& adapter);

// The video shader's uniform block (std140).
struct VideoUniforms {
  Mat4 mvp{};
  float uv_u_offset = 0.0f;
  std::uint32_t projection_type = 0;
  std::uint32_t stereo_mode = 0;
  float content_zoom = 1.0f;
  std::array<float, 4> padding{};
};
static_assert(sizeof(VideoUniforms) == 96);
static_assert(offsetof(VideoUniforms, uv_u_offset) == 64);
static_assert(offsetof(VideoUniforms, projection_type) == 68);
static_assert(offsetof(VideoUniforms, stereo_mode) == 72);
static_assert(offsetof(VideoUniforms, content_zoom) == 76);

struct VideoTextures {
  gpu::Texture y;   // r8unorm, W x H
  gpu::Texture uv;  // rg8unorm, W/2 x H/2
};

class VideoPass {
 public:
  [[nodiscard]] static expected<VideoPass, std::string> create(gpu::Device& device, gpu::TextureFormat format,
                                                               std::string_view label_suffix);
  VideoPass() = default;

  // The per-surface uniform buffers for a profile, at construction and on every profile change;
  // kept while the enabled-surface count stays the same, else made again with the frame
  // textures bound to them.
  void set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile);

  // How frames written with `upload_frame` reach the walls; chosen for the driver when the pass
  // is made. Changing it drops the current frame (the next one is shown the new way).
  VideoSampling sampling() const { return sampling_; }
  void set_sampling(VideoSampling sampling);

  // Binds the planes new frames are written into, drawn by the sphere shader whatever the
  // sampling; every write into them is announced with `note_new_frame` so that the frame is
  // drawn again.
  void set_frame_textures(gpu::Device& device, VideoTextures planes);
  void note_new_frame() { ++frame_counter_; }
  // Writes one NV12 frame (the luma plane, then the interleaved Cb/Cr plane at half size) into
  // the planes, made anew only when the size changes or none are bound, and takes its
  // parameters. False, with nothing changed, for a frame with a zero or odd side, a side over
  // the texture limit, or fewer than width x height x 3 / 2 bytes. For the CPU remap the bytes
  // are sampled where they lie while the frame is shown when `owner` keeps them alive and
  // unchanged (it is held until the next frame or `unbind`); without one they are copied.
  bool upload_frame(gpu::Device& device, gpu::Queue& queue, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint8_t> nv12, const VideoParams& frame_params,
                    std::shared_ptr<const void> owner = {});
  // Unbinds the planes and drops them (and a remapped frame with its pictures).
  void unbind();
  bool has_frames() const { return textures.has_value() || !remap_.frame.empty(); }
  std::uint64_t frame_counter() const { return frame_counter_; }

  // Draws the current frame on every enabled surface into `target`, cleared to black first.
  // Without a frame the target is only cleared to black, with a warning at the start of each
  // run of such frames.
  void draw(const PassFrame& frame, gpu::CommandEncoder& encoder, const gpu::TextureView& target);

  gpu::RenderPipeline pipeline;
  gpu::BindGroupLayout bind_group_layout;
  SphereMesh mesh;
  // Per enabled surface.
  std::vector<gpu::Buffer> uniform_buffers;
  std::vector<gpu::BindGroup> bind_groups;

  std::optional<VideoTextures> textures;
  VideoParams params;

  // The remapped form's pipeline and per-wall pictures.
  gpu::RenderPipeline walls_pipeline;
  gpu::BindGroupLayout walls_bind_group_layout;
  struct WallPicture {
    WallTable table;
    std::vector<std::uint8_t> rgba;  // the last remapped picture, in `order`
    PixelOrder order = PixelOrder::Rgba;
    // The picture as a texture (the wall's viewport size), where it is drawn or cut to the
    // target; a picture that lies wholly inside an sRGB texture target goes there directly.
    gpu::Texture texture;
    gpu::BindGroup bind_group;
    std::uint64_t remapped_frame = 0;  // the frame counter the picture shows; 0 none
    std::uint64_t uploaded_frame = 0;  // the frame counter `texture` shows; 0 none
  };
  struct RemapState {
    std::unique_ptr<RowWorkers> workers;      // made with the first remapped pictures
    Nv12View frame;                           // the current frame; empty without one
    std::shared_ptr<const void> frame_owner;  // what keeps the frame's bytes alive, when given
    std::vector<std::uint8_t> frame_copy;     // the frame's bytes, when no owner was given
    std::vector<WallPicture> walls;           // per enabled surface
    gpu::Sampler sampler;
  };
  const RemapState& remap_state() const { return remap_; }
  // A wall where it is drawn this frame: its surface and viewport in target pixels.
  struct PlacedWall {
    std::size_t index;
    const profile::Surface* surface;
    std::array<float, 4> viewport;
  };
  // One wall's picture cut to the target: where in the picture, where in the target, how much.
  struct WallCopy {
    std::size_t index;
    std::array<std::uint32_t, 2> from, to;
    gpu::Extent2d size;
  };

 private:
  void rebuild_bind_groups(gpu::Device& device);
  void draw_remapped(const PassFrame& frame, gpu::CommandEncoder& encoder, const gpu::TextureView& target);
  // Places every drawable wall and remaps those whose table or frame changed since their
  // picture was made.
  std::vector<PlacedWall> remap_stale_walls(const PassFrame& frame, std::span<const SurfaceDraw> drawable,
                                            PixelOrder order);
  // The wall's picture as a texture, made when missing or of another size or format and filled
  // when it shows an older frame than the picture.
  const gpu::Texture& uploaded_wall_texture(const PassFrame& frame, WallPicture& wall,
                                            gpu::TextureFormat picture_format);
  bool uses_remap() const { return sampling_ == VideoSampling::CpuRemap && !textures; }
  VideoSampling sampling_ = VideoSampling::SphereShader;
  RemapState remap_;
  std::string label_suffix_;
  std::uint64_t frame_counter_ = 0;
  bool missing_frame_reported_ = false;  // the current run of frames without a video frame was logged
};

}  // namespace ostrel::renderer
