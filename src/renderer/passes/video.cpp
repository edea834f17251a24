// The 360-degree video pass: the frame's two planes on the sphere, one draw per enabled surface.
#include "renderer/passes/video.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.h"

namespace ostrel::renderer {

std::string_view video_sampling_name(VideoSampling sampling) {
  return sampling == VideoSampling::CpuRemap ? "CPU remap" : "sphere shader";
}

VideoSampling video_sampling_for(const gpu::AdapterInfo& adapter) {
  return adapter.software ? VideoSampling::CpuRemap : VideoSampling::SphereShader;
}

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

  auto walls_text = shader_text("video_walls.glsl");
  if (!walls_text) return unexpected(std::move(walls_text.error()));
  const auto walls_shader = device.create_shader_module({label("video_walls"), *walls_text});
  p.walls_bind_group_layout = device.create_bind_group_layout(
      {label("video_walls_bgl"),
       {{0, gpu::ShaderStage::kFragment, gpu::BindingType::Texture, false, std::nullopt, true},
        {1, gpu::ShaderStage::kFragment, gpu::BindingType::Sampler, false, std::nullopt, true}}});
  gpu::RenderPipelineDescriptor walls;
  walls.label = label("video_walls");
  walls.layout = device.create_pipeline_layout({label("video_walls_pll"), {p.walls_bind_group_layout}});
  walls.module = walls_shader;
  walls.targets = {{format, gpu::BlendState::replace(), gpu::ColorWrites::kAll}};
  p.walls_pipeline = device.create_render_pipeline(walls);

  p.sampling_ = video_sampling_for(device.adapter_info());
  log::info(kLogTarget, "Video frames on the walls: {} ({} OpenGL driver \"{}\")",
            video_sampling_name(p.sampling_), device.adapter_info().software ? "software" : "hardware",
            device.adapter_info().name);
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

void VideoPass::set_sampling(VideoSampling sampling) {
  if (sampling == sampling_) return;
  sampling_ = sampling;
  unbind();
}

void VideoPass::set_frame_textures(gpu::Device& device, VideoTextures planes) {
  textures = std::move(planes);
  rebuild_bind_groups(device);
  note_new_frame();
}

bool VideoPass::upload_frame(gpu::Device& device, gpu::Queue& queue, std::uint32_t width,
                             std::uint32_t height, std::span<const std::uint8_t> nv12,
                             const VideoParams& frame_params, std::shared_ptr<const void> owner) {
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return false;
  const std::uint32_t max_side = device.limits().max_texture_dimension_2d;
  if (width > max_side || height > max_side) return false;
  const std::size_t luma = std::size_t{width} * height;
  if (nv12.size() < luma + luma / 2) return false;

  if (sampling_ == VideoSampling::CpuRemap) {
    // The walls' pictures are remapped from these bytes when the frame is drawn.
    if (textures) {
      textures.reset();
      bind_groups.clear();
    }
    if (owner) {
      remap_.frame_owner = std::move(owner);
      remap_.frame_copy = {};
    } else {
      remap_.frame_owner.reset();
      nv12 = nv12.first(luma + luma / 2);
      remap_.frame_copy.assign(nv12.begin(), nv12.end());
      nv12 = remap_.frame_copy;
    }
    remap_.frame.assign(nv12, width, height);
    params = frame_params;
    note_new_frame();
    return true;
  }
  remap_ = {};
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
  // The workers stay for the next video; the frame, the pictures and the tables go.
  auto workers = std::move(remap_.workers);
  remap_ = {};
  remap_.workers = std::move(workers);
  note_new_frame();
}

void VideoPass::draw(const PassFrame& frame, gpu::CommandEncoder& encoder, const gpu::TextureView& target) {
  if (uses_remap() ? remap_.frame.empty() : bind_groups.empty()) {
    // Said once for each run of frames drawn without a video frame, so that a wait for the
    // first frame shows in the log without filling it.
    if (!missing_frame_reported_) log::warn(kLogTarget, "render_video: no video bind groups — skipping");
    missing_frame_reported_ = true;
    clear_pass(encoder, target, "black", 1.0);
    return;
  }
  missing_frame_reported_ = false;
  if (uses_remap()) {
    draw_remapped(frame, encoder, target);
    return;
  }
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

namespace {

// Each picture where its viewport lies, cut to the target; none for a picture wholly outside it.
std::vector<VideoPass::WallCopy> cut_to_target(std::span<const VideoPass::PlacedWall> placed,
                                               const std::vector<VideoPass::WallPicture>& walls,
                                               gpu::Extent2d target_size) {
  std::vector<VideoPass::WallCopy> copies;
  for (const auto& p : placed) {
    const gpu::Extent2d picture{walls[p.index].table.view.width, walls[p.index].table.view.height};
    const std::int64_t x = std::lround(p.viewport[0]), y = std::lround(p.viewport[1]);
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + picture.width, target_size.width);
    const std::int64_t y1 = std::min<std::int64_t>(y + picture.height, target_size.height);
    if (x1 <= x0 || y1 <= y0) continue;
    copies.push_back({p.index,
                      {static_cast<std::uint32_t>(x0 - x), static_cast<std::uint32_t>(y0 - y)},
                      {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0)},
                      {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}});
  }
  return copies;
}

// Whether the copies cover the whole target without overlapping: then nothing is left to clear.
bool tiles_target(std::span<const VideoPass::WallCopy> copies, gpu::Extent2d target_size) {
  std::uint64_t covered = 0;
  for (const auto& c : copies) covered += std::uint64_t{c.size.width} * c.size.height;
  if (covered != std::uint64_t{target_size.width} * target_size.height) return false;
  const auto overlap = [](const VideoPass::WallCopy& a, const VideoPass::WallCopy& b) {
    return a.to[0] < b.to[0] + b.size.width && b.to[0] < a.to[0] + a.size.width &&
           a.to[1] < b.to[1] + b.size.height && b.to[1] < a.to[1] + a.size.height;
  };
  for (std::size_t i = 0; i < copies.size(); ++i)
    for (std::size_t j = i + 1; j < copies.size(); ++j)
      if (overlap(copies[i], copies[j])) return false;
  return true;
}

}  // namespace

std::vector<VideoPass::PlacedWall> VideoPass::remap_stale_walls(const PassFrame& frame,
                                                                std::span<const SurfaceDraw> drawable,
                                                                PixelOrder order) {
  std::vector<PlacedWall> placed;
  std::vector<std::size_t> stale;
  for (const auto& d : drawable) {
    const auto viewport = surface_viewport_px(frame.profile, *d.surface, frame.target_size);
    const WallView view{d.mvp,
                        static_cast<std::uint32_t>(std::max(1L, std::lround(viewport[2]))),
                        static_cast<std::uint32_t>(std::max(1L, std::lround(viewport[3]))),
                        frame.content_zoom,
                        params,
                        remap_.frame.width(),
                        remap_.frame.height()};
    placed.push_back({d.index, d.surface, viewport});
    WallPicture& wall = remap_.walls[d.index];
    const bool new_table = update_wall_table(wall.table, view, *remap_.workers);
    if (!new_table && wall.remapped_frame == frame_counter_ && wall.order == order) continue;
    wall.rgba.resize(std::size_t{view.width} * view.height * 4);
    stale.push_back(d.index);
  }
  // The walls that show something new, remapped together.
  std::vector<WallRemap> jobs;
  for (const std::size_t i : stale) jobs.push_back({&remap_.walls[i].table, remap_.walls[i].rgba});
  remap_walls(remap_.frame, jobs, order, *remap_.workers);
  for (const std::size_t i : stale) {
    remap_.walls[i].remapped_frame = frame_counter_;
    remap_.walls[i].order = order;
    remap_.walls[i].uploaded_frame = 0;
  }
  return placed;
}

const gpu::Texture& VideoPass::uploaded_wall_texture(const PassFrame& frame, WallPicture& wall,
                                                     gpu::TextureFormat picture_format) {
  const gpu::Extent2d size{wall.table.view.width, wall.table.view.height};
  if (!wall.texture || wall.texture.size() != size || wall.texture.format() != picture_format) {
    gpu::TextureDescriptor desc;
    desc.label = "video_wall" + label_suffix_;
    desc.size = size;
    desc.format = picture_format;
    desc.usage =
        gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst | gpu::TextureUsage::kCopySrc;
    wall.texture = frame.device.create_texture(desc);
    wall.bind_group =
        frame.device.create_bind_group({"video_wall_bg" + label_suffix_,
                                        walls_bind_group_layout,
                                        {{0, gpu::TextureView(wall.texture)}, {1, remap_.sampler}}});
    wall.uploaded_frame = 0;
  }
  if (wall.uploaded_frame != wall.remapped_frame) {
    (void)frame.queue.write_texture(wall.texture, std::as_bytes(std::span(wall.rgba)), 0, 0, size,
                                    gpu::ChannelOrder::Rgba);
    wall.uploaded_frame = wall.remapped_frame;
  }
  return wall.texture;
}

void VideoPass::draw_remapped(const PassFrame& frame, gpu::CommandEncoder& encoder,
                              const gpu::TextureView& target) {
  const auto drawable = projectable_surfaces(frame, uniform_buffers.size());
  if (drawable.empty()) return;
  if (!remap_.workers) remap_.workers = std::make_unique<RowWorkers>(RowWorkers::default_extra_threads());
  if (!remap_.sampler)
    remap_.sampler = frame.device.create_sampler({.label = "video_wall_sampler" + label_suffix_});
  remap_.walls.resize(uniform_buffers.size());
  // Into an sRGB texture target the pictures are written as they are (the encoded values are
  // what the shader's output becomes there); into anything else they are drawn from sRGB
  // textures, so that the target receives what the shader gave it.
  const gpu::Texture& target_texture = target.texture();
  const gpu::TextureFormat target_format = target_texture.format();
  const bool copied =
      !target_texture.is_window_back_buffer() && (target_format == gpu::TextureFormat::Rgba8UnormSrgb ||
                                                  target_format == gpu::TextureFormat::Bgra8UnormSrgb);
  const gpu::TextureFormat picture_format = copied ? target_format : gpu::TextureFormat::Rgba8UnormSrgb;
  // The pictures come R G B A whatever the target's channel order: the order in which a
  // software driver keeps four-channel textures, so that it copies them without conversion.
  const PixelOrder order = PixelOrder::Rgba;
  const gpu::Extent2d target_size = target_texture.size();

  const std::vector<PlacedWall> placed = remap_stale_walls(frame, drawable, order);
  const std::vector<WallCopy> copies = cut_to_target(placed, remap_.walls, target_size);
  const bool tiled = copied && tiles_target(copies, target_size);

  auto pass =
      tiled
          ? encoder.begin_render_pass({"sphere_video_all", {{target, std::nullopt, gpu::StoreOp::Store}}, {}})
          : begin_cleared_pass(encoder, target, "sphere_video_all");
  if (!copied) {
    for (const auto& p : placed) (void)uploaded_wall_texture(frame, remap_.walls[p.index], picture_format);
    pass.set_pipeline(walls_pipeline);
    for (const auto& p : placed) {
      set_surface_viewport(pass, frame, *p.surface);
      pass.set_bind_group(0, remap_.walls[p.index].bind_group);
      pass.draw(3, 1, 0, 0);
    }
  }
  pass.end();
  if (!copied) return;
  // A whole picture goes straight from memory into the target; one cut at the target's edge
  // through its texture.
  for (const auto& c : copies) {
    WallPicture& wall = remap_.walls[c.index];
    const gpu::Extent2d whole{wall.table.view.width, wall.table.view.height};
    if (c.from == std::array<std::uint32_t, 2>{0, 0} && c.size == whole)
      (void)frame.queue.write_texture(target_texture, std::as_bytes(std::span(wall.rgba)), c.to[0], c.to[1],
                                      whole, gpu::ChannelOrder::Rgba);
    else
      (void)encoder.copy_texture_to_texture(uploaded_wall_texture(frame, wall, picture_format), c.from,
                                            target_texture, c.to, c.size);
  }
}

}  // namespace ostrel::renderer
