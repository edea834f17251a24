// The 360-degree video pass: NV12 frames (a luma and a chroma plane) on the inside of the unit
// sphere, equirectangular or equi-angular cubemap, mono or stereo (one render pass
// "sphere_video_all"). Frames reach it through `set_frame_textures`. Loop thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "renderer/passes/pass_support.h"

namespace ostrel::renderer {

// How the video maps onto the sphere.
struct VideoParams {
  float uv_u_offset = 0.0f;
  std::uint32_t projection_type = 0;  // 0 equirectangular, 1 equi-angular cubemap
  std::uint32_t stereo_mode = 0;      // 0 mono, 1 side by side, 2 top and bottom
  bool operator==(const VideoParams&) const = default;
};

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

  // Binds the planes new frames are written into; every write into them is announced with
  // `note_new_frame` so that the frame is drawn again.
  void set_frame_textures(gpu::Device& device, VideoTextures planes);
  void note_new_frame() { ++frame_counter_; }
  // Writes one NV12 frame (the luma plane, then the interleaved Cb/Cr plane at half size) into
  // the planes, made anew only when the size changes or none are bound, and takes its
  // parameters. False, with nothing changed, for a frame with a zero or odd side, a side over
  // the texture limit, or fewer than width x height x 3 / 2 bytes.
  bool upload_frame(gpu::Device& device, gpu::Queue& queue, std::uint32_t width, std::uint32_t height,
                    std::span<const std::uint8_t> nv12, const VideoParams& frame_params);
  // Unbinds the planes and drops them.
  void unbind();
  bool has_frames() const { return textures.has_value(); }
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

 private:
  void rebuild_bind_groups(gpu::Device& device);
  std::string label_suffix_;
  std::uint64_t frame_counter_ = 0;
  bool missing_frame_reported_ = false;  // the current run of frames without a video frame was logged
};

}  // namespace ostrel::renderer
