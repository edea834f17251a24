// Render passes: attachments cleared or loaded, pipeline state, bind groups, buffers and draws.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"

namespace ostrel::gpu {

namespace {
constexpr std::size_t kPassJournalLimit = 1024;  // records kept before the oldest is dropped
}  // namespace

CommandEncoder Device::create_command_encoder(std::string label) {
  return CommandEncoder(state_, std::move(label));
}

// ---- Render passes -------------------------------------------------------------------------------

namespace {

GLenum gl_blend_factor(BlendFactor f) {
  switch (f) {
    case BlendFactor::Zero:
      return GL_ZERO;
    case BlendFactor::One:
      return GL_ONE;
    case BlendFactor::Src:
      return GL_SRC_COLOR;
    case BlendFactor::OneMinusSrc:
      return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha:
      return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha:
      return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst:
      return GL_DST_COLOR;
    case BlendFactor::OneMinusDst:
      return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha:
      return GL_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha:
      return GL_ONE_MINUS_DST_ALPHA;
  }
  return GL_ONE;
}

GLenum gl_blend_op(BlendOperation op) {
  switch (op) {
    case BlendOperation::Add:
      return GL_FUNC_ADD;
    case BlendOperation::Subtract:
      return GL_FUNC_SUBTRACT;
    case BlendOperation::ReverseSubtract:
      return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOperation::Min:
      return GL_MIN;
    case BlendOperation::Max:
      return GL_MAX;
  }
  return GL_FUNC_ADD;
}

GLenum gl_topology(PrimitiveTopology t) {
  switch (t) {
    case PrimitiveTopology::PointList:
      return GL_POINTS;
    case PrimitiveTopology::LineList:
      return GL_LINES;
    case PrimitiveTopology::LineStrip:
      return GL_LINE_STRIP;
    case PrimitiveTopology::TriangleList:
      return GL_TRIANGLES;
    case PrimitiveTopology::TriangleStrip:
      return GL_TRIANGLE_STRIP;
  }
  return GL_TRIANGLES;
}

}  // namespace

expected<void, std::string> CommandEncoder::copy_texture_to_texture(const Texture& source,
                                                                    std::array<std::uint32_t, 2> from,
                                                                    const Texture& destination,
                                                                    std::array<std::uint32_t, 2> to,
                                                                    Extent2d size) {
  if (!source || !destination) return unexpected(std::string("copy between empty texture handles"));
  if (source.is_window_back_buffer() || destination.is_window_back_buffer())
    return unexpected(std::string("a window's back buffer takes part in no texture copy"));
  if (source.format() != destination.format())
    return unexpected(fmt::format("copy from \"{}\" ({}) into \"{}\" ({}) between different formats",
                                  source.label(), format_name(source.format()), destination.label(),
                                  format_name(destination.format())));
  const auto inside = [&](const Texture& t, std::array<std::uint32_t, 2> at) {
    const Extent2d full = t.size();
    return at[0] <= full.width && at[1] <= full.height && size.width <= full.width - at[0] &&
           size.height <= full.height - at[1];
  };
  if (!inside(source, from) || !inside(destination, to))
    return unexpected(fmt::format("copy of {} x {} from \"{}\" into \"{}\" lies outside a texture",
                                  size.width, size.height, source.label(), destination.label()));
  if (size.width == 0 || size.height == 0) return {};
  glCopyImageSubData(source.gl_name(), GL_TEXTURE_2D, 0, static_cast<GLint>(from[0]),
                     static_cast<GLint>(from[1]), 0, destination.gl_name(), GL_TEXTURE_2D, 0,
                     static_cast<GLint>(to[0]), static_cast<GLint>(to[1]), 0,
                     static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), 1);
  return {};
}

RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& d) {
  auto& device = *device_;
  device.pass_journal.push_back({d.label, 0});
  if (device.pass_journal.size() > kPassJournalLimit) device.pass_journal.pop_front();
  if (d.color_attachments.size() != 1 || !d.color_attachments[0].view) {
    device.report_error(fmt::format("render pass \"{}\" needs exactly one colour attachment", d.label));
    return RenderPass(device_, {0, 0});
  }
  const auto& color = d.color_attachments[0];
  const TextureView* depth = d.depth_attachment ? &d.depth_attachment->view : nullptr;
  const GLuint fbo = detail::framebuffer_for(device, color.view, depth);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  // A window's back buffer has its row 0 at the bottom: with the clip origin at the lower left
  // (and rectangles flipped, see RenderPass) clip +y is still the target's top row.
  const bool bottom_up = color.view.texture().is_window_back_buffer();
  if (device.clip_origin_lower_left != bottom_up) {
    glClipControl(bottom_up ? GL_LOWER_LEFT : GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    device.clip_origin_lower_left = bottom_up;
  }
  glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, static_cast<GLsizei>(d.label.size()), d.label.data());
  const Extent2d size = color.view.texture().size();
  glDisable(GL_SCISSOR_TEST);
  if (color.clear) {
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const std::array<GLfloat, 4> value{static_cast<float>(color.clear->r), static_cast<float>(color.clear->g),
                                       static_cast<float>(color.clear->b),
                                       static_cast<float>(color.clear->a)};
    glClearNamedFramebufferfv(fbo, GL_COLOR, 0, value.data());
  }
  if (d.depth_attachment && d.depth_attachment->clear_depth) {
    glDepthMask(GL_TRUE);
    const GLfloat value = *d.depth_attachment->clear_depth;
    if (d.depth_attachment->clear_rects.empty()) glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &value);
    // A clear honours the scissor: only the rectangles are written.
    if (!d.depth_attachment->clear_rects.empty()) glEnable(GL_SCISSOR_TEST);
    for (const auto& rect : d.depth_attachment->clear_rects) {
      const std::uint32_t x0 = std::min(rect[0], size.width);
      const std::uint32_t y0 = std::min(rect[1], size.height);
      const std::uint32_t w = std::min<std::uint64_t>(rect[2], size.width - x0);
      const std::uint32_t h = std::min<std::uint64_t>(rect[3], size.height - y0);
      if (w == 0 || h == 0) continue;
      glScissor(static_cast<GLint>(x0), static_cast<GLint>(bottom_up ? size.height - y0 - h : y0),
                static_cast<GLsizei>(w), static_cast<GLsizei>(h));
      glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &value);
    }
  }
  glEnable(GL_SCISSOR_TEST);
  glViewportIndexedf(0, 0.0f, 0.0f, static_cast<float>(size.width), static_cast<float>(size.height));
  glDepthRangef(0.0f, 1.0f);
  glScissor(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height));
  return RenderPass(device_, size, bottom_up);
}

RenderPass::RenderPass(std::shared_ptr<detail::DeviceState> device, Extent2d target_size, bool bottom_up)
    : device_(std::move(device)),
      target_size_(target_size),
      bottom_up_(bottom_up),
      ended_(target_size.width == 0) {}

RenderPass::RenderPass(RenderPass&& other) noexcept
    : device_(std::move(other.device_)),
      target_size_(other.target_size_),
      bottom_up_(other.bottom_up_),
      pipeline_(std::move(other.pipeline_)),
      vertex_buffers_(std::move(other.vertex_buffers_)),
      index_buffer_(std::move(other.index_buffer_)),
      index_format_(other.index_format_),
      index_offset_(other.index_offset_),
      ended_(other.ended_) {
  other.ended_ = true;
}

RenderPass::~RenderPass() { end(); }

void RenderPass::end() {
  if (ended_) return;
  ended_ = true;
  glPopDebugGroup();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  // Drawing outside passes (a toolkit's own) keeps the layer's convention.
  if (device_->clip_origin_lower_left) {
    glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    device_->clip_origin_lower_left = false;
  }
}

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  if (ended_ || !pipeline) return;
  pipeline_ = pipeline;
  const auto& d = pipeline.state()->descriptor;
  glUseProgram(pipeline.state()->program);
  glBindVertexArray(pipeline.state()->vertex_array);
  apply_buffers();
  if (d.cull_mode == CullMode::None) {
    glDisable(GL_CULL_FACE);
  } else {
    glEnable(GL_CULL_FACE);
    glCullFace(d.cull_mode == CullMode::Front ? GL_FRONT : GL_BACK);
  }
  glFrontFace(d.front_face == FrontFace::Ccw ? GL_CCW : GL_CW);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  const ColorTargetState target = d.targets.empty() ? ColorTargetState{} : d.targets[0];
  if (target.blend && *target.blend != BlendState::replace()) {
    glEnablei(GL_BLEND, 0);
    glBlendFuncSeparatei(
        0, gl_blend_factor(target.blend->color.src_factor), gl_blend_factor(target.blend->color.dst_factor),
        gl_blend_factor(target.blend->alpha.src_factor), gl_blend_factor(target.blend->alpha.dst_factor));
    glBlendEquationSeparatei(0, gl_blend_op(target.blend->color.operation),
                             gl_blend_op(target.blend->alpha.operation));
  } else {
    glDisablei(GL_BLEND, 0);
  }
  glColorMaski(0, (target.write_mask & ColorWrites::kRed) != 0,
               (target.write_mask & ColorWrites::kGreen) != 0, (target.write_mask & ColorWrites::kBlue) != 0,
               (target.write_mask & ColorWrites::kAlpha) != 0);
  if (d.depth_stencil) {
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(detail::gl_compare(d.depth_stencil->depth_compare));
    glDepthMask(d.depth_stencil->depth_write_enabled ? GL_TRUE : GL_FALSE);
  } else {
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
  }
  glDisable(GL_STENCIL_TEST);
}

void RenderPass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  if (ended_ || !group || index >= kMaxBindGroups) return;
  const auto& state = *group.state();
  const auto& layout_entries = state.layout.state()->entries;
  const GLuint sampler = state.sampler ? state.sampler->gl_name() : 0;
  for (const auto& entry : state.entries) {
    const GLuint slot = index * kBindingsPerGroup + entry.binding;
    if (const auto* b = std::get_if<BufferBinding>(&entry.resource)) {
      auto it = std::find_if(layout_entries.begin(), layout_entries.end(),
                             [&](const BindGroupLayoutEntry& e) { return e.binding == entry.binding; });
      const GLenum target = it != layout_entries.end() && it->type == BindingType::UniformBuffer
                                ? GL_UNIFORM_BUFFER
                                : GL_SHADER_STORAGE_BUFFER;
      const std::uint64_t size = b->size.value_or(b->buffer.size() - b->offset);
      glBindBufferRange(target, slot, b->buffer.gl_name(), static_cast<GLintptr>(b->offset),
                        static_cast<GLsizeiptr>(size));
    } else if (const auto* view = std::get_if<TextureView>(&entry.resource)) {
      glBindTextureUnit(slot, view->texture().gl_name());
      glBindSampler(slot, sampler);
    }
  }
}

void RenderPass::apply_buffers() {
  const auto& state = *pipeline_.state();
  const auto& layouts = state.descriptor.vertex_buffers;
  for (std::size_t slot = 0; slot < vertex_buffers_.size() && slot < layouts.size(); ++slot) {
    const auto& bound = vertex_buffers_[slot];
    if (!bound.buffer) continue;
    glVertexArrayVertexBuffer(state.vertex_array, static_cast<GLuint>(slot), bound.buffer.gl_name(),
                              static_cast<GLintptr>(bound.offset),
                              static_cast<GLsizei>(layouts[slot].array_stride));
  }
  if (index_buffer_) glVertexArrayElementBuffer(state.vertex_array, index_buffer_.gl_name());
}

void RenderPass::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset) {
  if (ended_ || !buffer) return;
  if (pipeline_ && slot >= pipeline_.state()->descriptor.vertex_buffers.size()) {
    device_->report_error(
        fmt::format("pipeline \"{}\" has no vertex buffer slot {}", pipeline_.label(), slot));
    return;
  }
  if (vertex_buffers_.size() <= slot) vertex_buffers_.resize(slot + 1);
  vertex_buffers_[slot] = BoundVertexBuffer{buffer, offset};
  if (pipeline_) apply_buffers();
}

void RenderPass::set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset) {
  if (ended_ || !buffer) return;
  index_buffer_ = buffer;
  index_format_ = format;
  index_offset_ = offset;
  if (pipeline_) glVertexArrayElementBuffer(pipeline_.state()->vertex_array, buffer.gl_name());
}

void RenderPass::set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) {
  if (ended_) return;
  if (bottom_up_) y = static_cast<float>(target_size_.height) - y - height;
  glViewportIndexedf(0, x, y, width, height);
  glDepthRangef(min_depth, max_depth);
}

void RenderPass::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                  std::uint32_t height) {
  if (ended_) return;
  // Clamped to the target, as WebGPU requires of a valid scissor.
  const std::uint32_t x0 = std::min(x, target_size_.width);
  const std::uint32_t y0 = std::min(y, target_size_.height);
  const std::uint32_t w = std::min<std::uint64_t>(width, target_size_.width - x0);
  const std::uint32_t h = std::min<std::uint64_t>(height, target_size_.height - y0);
  const std::uint32_t gl_y = bottom_up_ ? target_size_.height - y0 - h : y0;
  glScissor(static_cast<GLint>(x0), static_cast<GLint>(gl_y), static_cast<GLsizei>(w),
            static_cast<GLsizei>(h));
}

void RenderPass::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                      std::uint32_t first_instance) {
  if (ended_ || !pipeline_) return;
  glDrawArraysInstancedBaseInstance(gl_topology(pipeline_.state()->descriptor.topology),
                                    static_cast<GLint>(first_vertex), static_cast<GLsizei>(vertex_count),
                                    static_cast<GLsizei>(instance_count), first_instance);
  if (!device_->pass_journal.empty()) ++device_->pass_journal.back().draws;
}

void RenderPass::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count,
                              std::uint32_t first_index, std::int32_t base_vertex,
                              std::uint32_t first_instance) {
  if (ended_ || !pipeline_) return;
  if (!index_buffer_) {
    device_->report_error(
        fmt::format("pipeline \"{}\": indexed draw without an index buffer", pipeline_.label()));
    return;
  }
  const std::uint64_t index_size = index_format_ == IndexFormat::Uint32 ? 4 : 2;
  const auto offset = static_cast<std::uintptr_t>(index_offset_ + first_index * index_size);
  glDrawElementsInstancedBaseVertexBaseInstance(
      gl_topology(pipeline_.state()->descriptor.topology), static_cast<GLsizei>(index_count),
      index_format_ == IndexFormat::Uint32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT,
      reinterpret_cast<const void*>(offset), static_cast<GLsizei>(instance_count), base_vertex,
      first_instance);
  if (!device_->pass_journal.empty()) ++device_->pass_journal.back().draws;
}

}  // namespace ostrel::gpu
