// The 360-degree video pass: the frame's two planes on the sphere, one draw per enabled surface.
#include "renderer/passes/video.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.h"

namespace ostrel::renderer {

expected<VideoPass, std::string> VideoPass::create(gpu::Device& device, gpu::TextureFormat format,
                                                   std::string_view label_suffix) {
  auto text = shader_text("sphere_video.glsl");
  if (!text) return unexpected(std::move(text.error()));
  VideoPass p;
  p.label_suffix_ = label_suffix;
  const auto label = [&](std::string_view base) { return std::string(base) + p.label_suffix_; };
  const auto shader = device.create_shader_module({label("sphere_video"), *text});
  p.bind_group_layout =
      device.create_bind_group_layout({label("sphere_video_bgl"), content_layout_entries()});
  const auto layout = device.create_pipeline_layout({label("sphere_video_pll"), {p.bind_group_layout}});
  p.pipeline = sphere_layout_pipeline(device, label("sphere_video"), layout, shader, gpu::CullMode::Front,
                                      gpu::BlendState::replace(), format);
  p.mesh = SphereMesh::create(device, "sphere_video", p.label_suffix_);
  return p;
}

void VideoPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile) {
  const std::size_t n = count_enabled(profile);
  if (n == uniform_buffers.size()) return;
  uniform_buffers.clear();
  for (std::size_t i = 0; i < n; ++i)
    uniform_buffers.push_back(uniform_buffer(
        device, fmt::format("sphere_video_uniforms_{}{}", i, label_suffix_), sizeof(VideoUniforms)));
  rebuild_bind_groups(device);
}

void VideoPass::rebuild_bind_groups(gpu::Device& device) {
  bind_groups.clear();
  if (!textures || !textures->y || !textures->uv) return;
  const gpu::TextureView y_view(textures->y);
  const gpu::TextureView uv_view(textures->uv);
  const auto sampler =
      device.create_sampler(linear_sampler("video_sampler" + label_suffix_, gpu::AddressMode::Repeat,
                                           gpu::AddressMode::ClampToEdge, gpu::AddressMode::ClampToEdge));
  for (const auto& buffer : uniform_buffers)
    bind_groups.push_back(device.create_bind_group(
        {"sphere_video_bg" + label_suffix_,
         bind_group_layout,
         {{0, gpu::BufferBinding{buffer, 0, std::nullopt}}, {1, y_view}, {2, uv_view}, {3, sampler}}}));
}

void VideoPass::set_frame_textures(gpu::Device& device, VideoTextures planes) {
  textures = std::move(planes);
  rebuild_bind_groups(device);
  note_new_frame();
}

bool VideoPass::upload_frame(gpu::Device& device, gpu::Queue& queue, std::uint32_t width,
                             std::uint32_t height, std::span<const std::uint8_t> nv12,
                             const VideoParams& frame_params) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return false;
  const std::uint32_t max_side = device.limits().max_texture_dimension_2d;
  if (width > max_side || height > max_side) return false;
  const std::size_t luma = std::size_t{width} * height;
  if (nv12.size() < luma + luma / 2) return false;

  const gpu::Extent2d size{width, height};
  const gpu::Extent2d half{width / 2, height / 2};
  if (!textures || textures->y.size() != size || bind_groups.empty()) {
    auto plane = [&](std::string_view base, gpu::Extent2d extent, gpu::TextureFormat format) {
      gpu::TextureDescriptor desc;
      desc.label = std::string(base) + label_suffix_;
      desc.size = extent;
      desc.format = format;
      desc.usage = gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst;
      return device.create_texture(desc);
    };
    textures = VideoTextures{plane("video_y", size, gpu::TextureFormat::R8Unorm),
                             plane("video_uv", half, gpu::TextureFormat::Rg8Unorm)};
    rebuild_bind_groups(device);
  }
  const auto bytes = std::as_bytes(nv12);
  (void)queue.write_texture(textures->y, bytes.first(luma), 0, 0, size);
  (void)queue.write_texture(textures->uv, bytes.subspan(luma, luma / 2), 0, 0, half);
  params = frame_params;
  note_new_frame();
  return true;
}

void VideoPass::unbind() {
  bind_groups.clear();
  textures.reset();
  note_new_frame();
}

void VideoPass::draw(const PassFrame& frame, gpu::CommandEncoder& encoder, const gpu::TextureView& target) {
  if (bind_groups.empty()) {
    // Said once for each run of frames drawn without a video frame, so that a wait for the
    // first frame shows in the log without filling it.
    if (!missing_frame_reported_) log::warn(kLogTarget, "render_video: no video bind groups — skipping");
    missing_frame_reported_ = true;
    clear_pass(encoder, target, "black", 1.0);
    return;
  }
  missing_frame_reported_ = false;
  const auto drawable = projectable_surfaces(frame, std::min(uniform_buffers.size(), bind_groups.size()));
  if (drawable.empty()) return;
  for (const auto& d : drawable)
    write_uniforms(
        frame.queue, uniform_buffers[d.index],
        VideoUniforms{
            d.mvp, params.uv_u_offset, params.projection_type, params.stereo_mode, frame.content_zoom, {}});

  auto pass = begin_cleared_pass(encoder, target, "sphere_video_all");
  pass.set_pipeline(pipeline);
  pass.set_vertex_buffer(0, mesh.vertex_buffer);
  pass.set_index_buffer(mesh.index_buffer, gpu::IndexFormat::Uint32);
  for (const auto& d : drawable) {
    set_surface_viewport(pass, frame, *d.surface);
    pass.set_bind_group(0, bind_groups[d.index]);
    pass.draw_indexed(mesh.index_count, 1, 0, 0, 0);
  }
  pass.end();
}

}  // namespace ostrel::renderer
