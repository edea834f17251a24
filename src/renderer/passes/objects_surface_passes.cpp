// The object pass's render passes: the depth attachment that follows the target, and one pass
// per surface over the planned draws, clearing only the depth an earlier surface or frame left
// where this surface's objects can reach.
#include <algorithm>
#include <cmath>

#include "renderer/passes/objects.h"
#include "util/log.h"

namespace ostrel::renderer {

void ObjectPass::ensure_depth(gpu::Device& device, gpu::Extent2d size) {
  if (depth_texture && depth_texture->size() == size) return;
  gpu::TextureDescriptor d;
  d.label = "object_depth" + label_suffix_;
  d.size = size;
  d.format = gpu::TextureFormat::Depth24Plus;
  d.usage = gpu::TextureUsage::kRenderAttachment;
  depth_texture = device.create_texture(d);
}

std::optional<bool> ObjectPass::prepare_depth(const PassFrame& frame, const gpu::TextureView& target) {
  const bool back_buffer = target.texture().is_window_back_buffer();
  if (!back_buffer) {
    ensure_depth(frame.device, target.texture().size());
    if (!depth_texture || !*depth_texture) return std::nullopt;
  } else if (!warned_back_buffer_) {
    // A window's back buffer takes no depth attachment: objects drawn straight into it are
    // layered in list order.
    warned_back_buffer_ = true;
    log::warn(kLogTarget, "Objects are drawn without depth into the window's back buffer");
  }
  return back_buffer;
}

void ObjectPass::record_surface_passes(const PassFrame& frame, std::string_view label,
                                       std::span<const SurfaceObjectDraws> planned, bool back_buffer,
                                       gpu::CommandEncoder& encoder, const gpu::TextureView& target) const {
  // Each surface draws inside its own scissor rectangle, so the depth a surface needs cleared is
  // only what an earlier surface of this frame wrote: the first pass clears the attachment, a
  // later one again only when its rectangle meets an earlier one's.
  //
  // While nothing has cleared the whole attachment, a surface whose draws reach only part of it
  // clears just that part (each object's box on the screen, a pixel wider): a fragment is only
  // tested against depth inside the box of the object it belongs to, so the depth left outside
  // from earlier frames is never read, and on a software rasteriser clearing a whole target costs
  // as much as filling it.
  std::vector<std::array<std::uint32_t, 4>> drawn_rects;
  bool whole_cleared = false;
  const auto reach_px = [&](const std::array<float, 4>& vp,
                            const std::array<float, 4>& ndc) -> std::array<std::uint32_t, 4> {
    // Clip +y is the viewport's top row.
    const float x0 = std::max(vp[0], std::floor(vp[0] + (ndc[0] + 1.0f) * 0.5f * vp[2]) - 1.0f);
    const float x1 = std::min(vp[0] + vp[2], std::ceil(vp[0] + (ndc[2] + 1.0f) * 0.5f * vp[2]) + 1.0f);
    const float y0 = std::max(vp[1], std::floor(vp[1] + (1.0f - ndc[3]) * 0.5f * vp[3]) - 1.0f);
    const float y1 = std::min(vp[1] + vp[3], std::ceil(vp[1] + (1.0f - ndc[1]) * 0.5f * vp[3]) + 1.0f);
    if (!(x1 > x0) || !(y1 > y0)) return {0, 0, 0, 0};
    return {saturate_to_u32(x0), saturate_to_u32(y0), saturate_to_u32(x1 - x0), saturate_to_u32(y1 - y0)};
  };
  const auto needs_clear = [&](const profile::Surface& surface) {
    const auto vp = surface_viewport_px(frame.profile, surface, frame.target_size);
    const std::array<std::uint32_t, 4> r{saturate_to_u32(vp[0]), saturate_to_u32(vp[1]),
                                         saturate_to_u32(vp[2]), saturate_to_u32(vp[3])};
    bool meets = drawn_rects.empty();
    for (const auto& d : drawn_rects) {
      const bool apart = std::uint64_t{r[0]} + r[2] <= d[0] || std::uint64_t{d[0]} + d[2] <= r[0] ||
                         std::uint64_t{r[1]} + r[3] <= d[1] || std::uint64_t{d[1]} + d[3] <= r[1];
      meets = meets || !apart;
    }
    drawn_rects.push_back(r);
    return meets;
  };
  for (const auto& surface : planned) {
    gpu::RenderPassDescriptor desc;
    desc.label = std::string(label);
    desc.color_attachments.push_back({target, std::nullopt, gpu::StoreOp::Store});
    if (!back_buffer) {
      desc.depth_attachment =
          gpu::RenderPassDepthAttachment{gpu::TextureView(*depth_texture), std::nullopt, gpu::StoreOp::Store};
      if (surface.reach && !whole_cleared) {
        const auto vp = surface_viewport_px(frame.profile, *surface.surface, frame.target_size);
        for (const auto& ndc : *surface.reach)
          if (const auto rect = reach_px(vp, ndc); rect[2] != 0 && rect[3] != 0)
            desc.depth_attachment->clear_rects.push_back(rect);
        if (!desc.depth_attachment->clear_rects.empty()) desc.depth_attachment->clear_depth = 1.0f;
      } else if (needs_clear(*surface.surface)) {
        desc.depth_attachment->clear_depth = 1.0f;
        whole_cleared = true;
      }
    }
    auto pass = encoder.begin_render_pass(desc);
    set_surface_viewport(pass, frame, *surface.surface);
    const GpuMesh* bound = nullptr;
    bool cube_bound = false;
    const gpu::RenderPipeline* pipeline_bound = nullptr;
    for (const ObjectDraw& draw : surface.draws) {
      if (pipeline_bound != draw.pipeline) {
        pass.set_pipeline(*draw.pipeline);
        pipeline_bound = draw.pipeline;
      }
      if (draw.mesh && draw.mesh != bound) {
        bind_vertices(pass, draw.mesh->vertex_buffer, draw.mesh->vertex_count);
        pass.set_index_buffer(draw.mesh->index_buffer, gpu::IndexFormat::Uint32);
        bound = draw.mesh;
        cube_bound = false;
      } else if (!draw.mesh && !cube_bound) {
        bind_vertices(pass, cube_vertex_buffer, 8);
        pass.set_index_buffer(cube_index_buffer, gpu::IndexFormat::Uint16);
        bound = nullptr;
        cube_bound = true;
      }
      pass.set_bind_group(0, *draw.uniforms);
      pass.set_bind_group(1, *draw.material);
      pass.draw_indexed(draw.index_count, 1, draw.first_index, 0, 0);
    }
    pass.end();
  }
}

}  // namespace ostrel::renderer
