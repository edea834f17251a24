// The GPU layer over OpenGL 4.5 core (direct state access throughout): formats, the object
// records, device creation and errors, and object creation. Pipelines, render passes and the
// queue are in pipeline.cpp, pass.cpp and queue.cpp.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gui_support.h"
#include "util/ascii.h"
#include "util/log.h"

namespace ostrel::gpu {

// ---- Formats ---------------------------------------------------------------------------------------

bool is_srgb(TextureFormat format) {
  return format == TextureFormat::Rgba8UnormSrgb || format == TextureFormat::Bgra8UnormSrgb;
}

bool is_depth(TextureFormat format) {
  return format == TextureFormat::Depth24Plus || format == TextureFormat::Depth32Float;
}

std::uint32_t bytes_per_pixel(TextureFormat format) {
  switch (format) {
    case TextureFormat::R8Unorm:
      return 1;
    case TextureFormat::Rg8Unorm:
      return 2;
    case TextureFormat::Rgba8Unorm:
    case TextureFormat::Rgba8UnormSrgb:
    case TextureFormat::Bgra8Unorm:
    case TextureFormat::Bgra8UnormSrgb:
    case TextureFormat::R32Float:
    case TextureFormat::Depth24Plus:
    case TextureFormat::Depth32Float:
      return 4;
    case TextureFormat::Rgba16Float:
      return 8;
    case TextureFormat::Rgba32Float:
      return 16;
  }
  return 4;
}

std::string_view format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::R8Unorm:
      return "r8unorm";
    case TextureFormat::Rg8Unorm:
      return "rg8unorm";
    case TextureFormat::Rgba8Unorm:
      return "rgba8unorm";
    case TextureFormat::Rgba8UnormSrgb:
      return "rgba8unorm-srgb";
    case TextureFormat::Bgra8Unorm:
      return "bgra8unorm";
    case TextureFormat::Bgra8UnormSrgb:
      return "bgra8unorm-srgb";
    case TextureFormat::Rgba16Float:
      return "rgba16float";
    case TextureFormat::Rgba32Float:
      return "rgba32float";
    case TextureFormat::R32Float:
      return "r32float";
    case TextureFormat::Depth24Plus:
      return "depth24plus";
    case TextureFormat::Depth32Float:
      return "depth32float";
  }
  return "unknown";
}

bool is_software_adapter_name(std::string_view name) {
  const std::string lower = util::ascii_lower(name);
  for (std::string_view word : {"llvmpipe", "softpipe", "swrast", "software", "swiftshader", "lavapipe"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

namespace {
thread_local Context* current_context = nullptr;
}  // namespace

Context::~Context() { detail::forget_current(*this); }

namespace detail {

void forget_current(const Context& context) {
  if (current_context == &context) current_context = nullptr;
}

}  // namespace detail

expected<std::unique_ptr<Context>, std::string> Context::create_shared() {
  return unexpected(std::string("this OpenGL context cannot share its objects with another thread"));
}

void Context::defer_texture_delete(unsigned name, std::vector<unsigned> framebuffers) {
  const std::lock_guard lock(deferred_mutex_);
  if (name != 0) deferred_textures_.push_back(name);
  deferred_framebuffers_.insert(deferred_framebuffers_.end(), framebuffers.begin(), framebuffers.end());
  has_deferred_.store(true, std::memory_order_release);
}

void Context::delete_deferred() {
  std::vector<unsigned> textures;
  std::vector<unsigned> framebuffers;
  {
    const std::lock_guard lock(deferred_mutex_);
    textures.swap(deferred_textures_);
    framebuffers.swap(deferred_framebuffers_);
    has_deferred_.store(false, std::memory_order_release);
  }
  if (!framebuffers.empty())
    glDeleteFramebuffers(static_cast<GLsizei>(framebuffers.size()), framebuffers.data());
  if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
}

bool activate(Context& context) {
  if (current_context != &context) {
    if (!context.make_current()) return false;
    current_context = &context;
    context.set_owner(std::this_thread::get_id());
  }
  if (context.has_deferred()) context.delete_deferred();
  return true;
}

namespace detail {

// Where an object of `owner`'s group can be deleted on this thread: with the context current
// here when it is of the same group (framebuffers only in `owner` itself, as they are not
// shared); else by making `owner` current when this is its thread. Elsewhere (a thread with
// no context of the group) the deletion waits for `owner`'s thread.
bool can_delete_here(Context& owner, bool has_framebuffers) {
  if (current_context == &owner) return true;
  if (current_context != nullptr && current_context->share_group() == owner.share_group() &&
      !has_framebuffers)
    return true;
  const auto thread = owner.owner();
  if (thread == std::thread::id{} || thread == std::this_thread::get_id()) return activate(owner);
  return false;
}

FormatInfo format_info(TextureFormat format) {
  switch (format) {
    case TextureFormat::R8Unorm:
      return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case TextureFormat::Rg8Unorm:
      return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case TextureFormat::Rgba8Unorm:
      return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case TextureFormat::Rgba8UnormSrgb:
      return {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    case TextureFormat::Bgra8Unorm:
      return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case TextureFormat::Bgra8UnormSrgb:
      return {GL_SRGB8_ALPHA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case TextureFormat::Rgba16Float:
      return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case TextureFormat::Rgba32Float:
      return {GL_RGBA32F, GL_RGBA, GL_FLOAT};
    case TextureFormat::R32Float:
      return {GL_R32F, GL_RED, GL_FLOAT};
    case TextureFormat::Depth24Plus:
      return {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT};
    case TextureFormat::Depth32Float:
      return {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT};
  }
  return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
}

// ---- Object records ------------------------------------------------------------------------------

void DeviceState::report_error(std::string text) {
  // The innermost open scope keeps the first error it sees.
  if (!error_scopes.empty()) {
    if (!error_scopes.back().has_value()) error_scopes.back() = std::move(text);
    return;
  }
  log::error(detail::kLogTarget, "GPU validation error on device \"{}\": {}", label, text);
}

BufferState::~BufferState() {
  if (context) activate(*context);
  if (name != 0) glDeleteBuffers(1, &name);
}

TextureState::~TextureState() {
  if (context && !can_delete_here(*context, !framebuffers.empty())) {
    std::vector<unsigned> fbos;
    for (auto& [serial, fbo] : framebuffers) fbos.push_back(fbo);
    context->defer_texture_delete(name, std::move(fbos));
    return;
  }
  for (auto& [serial, fbo] : framebuffers) glDeleteFramebuffers(1, &fbo);
  if (name != 0) glDeleteTextures(1, &name);
}

SamplerState::~SamplerState() {
  if (context) activate(*context);
  if (name != 0) glDeleteSamplers(1, &name);
}

RenderPipelineState::~RenderPipelineState() {
  if (context) activate(*context);
  if (vertex_array != 0) glDeleteVertexArrays(1, &vertex_array);
  if (program != 0) glDeleteProgram(program);
}

Texture window_back_buffer(std::shared_ptr<Context> context, std::string label, TextureFormat format,
                           Extent2d size) {
  auto state = std::make_shared<TextureState>();
  state->context = std::move(context);
  state->label = std::move(label);
  state->descriptor.label = state->label;
  state->descriptor.size = size;
  state->descriptor.format = format;
  state->descriptor.usage = TextureUsage::kRenderAttachment | TextureUsage::kCopySrc;
  state->window_back_buffer = true;
  return Texture(std::move(state));
}

GLuint framebuffer_for(DeviceState& device, const TextureView& color, const TextureView* depth) {
  auto& state = *color.texture().state();
  if (state.window_back_buffer) {
    if (depth != nullptr && *depth)
      device.report_error(
          fmt::format("render target \"{}\" is a window's back buffer and takes no depth "
                      "attachment",
                      state.label));
    return 0;
  }
  const std::uint64_t depth_serial = depth != nullptr && *depth ? depth->texture().state()->serial : 0;
  for (auto& [serial, fbo] : state.framebuffers)
    if (serial == depth_serial) return fbo;
  GLuint fbo = 0;
  glCreateFramebuffers(1, &fbo);
  glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, state.name, 0);
  if (depth_serial != 0) glNamedFramebufferTexture(fbo, GL_DEPTH_ATTACHMENT, depth->texture().gl_name(), 0);
  const GLenum status = glCheckNamedFramebufferStatus(fbo, GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE)
    device.report_error(fmt::format("render target \"{}\" is not renderable (framebuffer status 0x{:04x})",
                                    state.label, static_cast<unsigned>(status)));
  const std::string label = state.label + "_framebuffer";
  glObjectLabel(GL_FRAMEBUFFER, fbo, static_cast<GLsizei>(label.size()), label.data());
  state.framebuffers.emplace_back(depth_serial, fbo);
  return fbo;
}

GLenum gl_compare(CompareFunction f) {
  switch (f) {
    case CompareFunction::Never:
      return GL_NEVER;
    case CompareFunction::Less:
      return GL_LESS;
    case CompareFunction::Equal:
      return GL_EQUAL;
    case CompareFunction::LessEqual:
      return GL_LEQUAL;
    case CompareFunction::Greater:
      return GL_GREATER;
    case CompareFunction::NotEqual:
      return GL_NOTEQUAL;
    case CompareFunction::GreaterEqual:
      return GL_GEQUAL;
    case CompareFunction::Always:
      return GL_ALWAYS;
  }
  return GL_LESS;
}

void set_label(GLenum kind, GLuint name, const std::string& label) {
  if (name != 0 && !label.empty())
    glObjectLabel(kind, name, static_cast<GLsizei>(label.size()), label.data());
}

}  // namespace detail

const std::string& Buffer::label() const { return state_->label; }
std::uint64_t Buffer::size() const { return state_->size; }
std::uint32_t Buffer::usage() const { return state_->usage; }
std::uint32_t Buffer::gl_name() const { return state_ ? state_->name : 0; }

const std::string& Texture::label() const { return state_->label; }
TextureFormat Texture::format() const { return state_->descriptor.format; }
Extent2d Texture::size() const { return state_->descriptor.size; }
std::uint32_t Texture::usage() const { return state_->descriptor.usage; }
std::uint32_t Texture::mip_level_count() const { return state_->descriptor.mip_level_count; }
std::uint32_t Texture::gl_name() const { return state_ ? state_->name : 0; }
bool Texture::is_window_back_buffer() const { return state_ && state_->window_back_buffer; }

const std::string& Sampler::label() const { return state_->label; }
std::uint32_t Sampler::gl_name() const { return state_ ? state_->name : 0; }
const std::string& ShaderModule::label() const { return state_->label; }
const std::string& BindGroupLayout::label() const { return state_->label; }
const std::string& BindGroup::label() const { return state_->label; }
const BindGroupLayout& BindGroup::layout() const { return state_->layout; }
const std::string& PipelineLayout::label() const { return state_->label; }
const std::string& RenderPipeline::label() const { return state_->label; }
std::uint32_t RenderPipeline::gl_program() const { return state_ ? state_->program : 0; }

namespace {

std::string read_label(GLenum kind, GLuint name) {
  if (name == 0) return {};
  std::array<char, 512> text{};
  GLsizei length = 0;
  glGetObjectLabel(kind, name, static_cast<GLsizei>(text.size()), &length, text.data());
  return std::string(text.data(), static_cast<std::size_t>(std::max(length, 0)));
}

void GLAPIENTRY on_gl_debug_message(GLenum source, GLenum type, GLuint /*id*/, GLenum severity,
                                    GLsizei length, const GLchar* message, const void* user) {
  // Shader compiler output comes back through the pipeline's own error, with its label.
  if (source != GL_DEBUG_SOURCE_API || type != GL_DEBUG_TYPE_ERROR ||
      severity == GL_DEBUG_SEVERITY_NOTIFICATION)
    return;
  auto* device = static_cast<detail::DeviceState*>(const_cast<void*>(user));
  device->report_error(
      std::string(message, length < 0 ? std::strlen(message) : static_cast<std::size_t>(length)));
}

std::string gl_string(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

std::string gl_buffer_label(const Buffer& buffer) { return read_label(GL_BUFFER, buffer.gl_name()); }
std::string gl_texture_label(const Texture& texture) { return read_label(GL_TEXTURE, texture.gl_name()); }

void set_texture_filter(const Texture& texture, FilterMode filter) {
  if (!texture) return;
  const GLint gl_filter = filter == FilterMode::Linear ? GL_LINEAR : GL_NEAREST;
  glTextureParameteri(texture.gl_name(), GL_TEXTURE_MIN_FILTER, gl_filter);
  glTextureParameteri(texture.gl_name(), GL_TEXTURE_MAG_FILTER, gl_filter);
  glTextureParameteri(texture.gl_name(), GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTextureParameteri(texture.gl_name(), GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

// ---- Device creation and errors ------------------------------------------------------------------

expected<Device, std::string> Device::create(std::shared_ptr<Context> context, std::string label) {
  if (!context || !activate(*context))
    return unexpected(std::string("the OpenGL context cannot be made current"));
  if (epoxy_gl_version() < 45 || !epoxy_is_desktop_gl())
    return unexpected(
        fmt::format("OpenGL 4.5 core is required, the driver offers {}", gl_string(GL_VERSION)));
  auto state = std::make_shared<detail::DeviceState>();
  state->context = std::move(context);
  state->label = std::move(label);
  state->adapter.name = gl_string(GL_RENDERER);
  state->adapter.vendor = gl_string(GL_VENDOR);
  state->adapter.version = gl_string(GL_VERSION);
  state->adapter.software = is_software_adapter_name(state->adapter.name);
  glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &state->uniform_offset_alignment);

  // WebGPU conventions: depth 0..1, clip +y at the top row of memory (row 0 = top).
  glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
  glEnable(GL_FRAMEBUFFER_SRGB);
  glEnable(GL_SCISSOR_TEST);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glEnable(GL_DEBUG_OUTPUT);
  glDebugMessageCallback(on_gl_debug_message, state.get());
  Device device;
  device.state_ = std::move(state);
  return device;
}

const std::string& Device::label() const { return state_->label; }
const AdapterInfo& Device::adapter_info() const { return state_->adapter; }
const Limits& Device::limits() const { return state_->limits; }
bool Device::make_current() { return state_ && activate(*state_->context); }

void Device::push_error_scope() { state_->error_scopes.emplace_back(); }

std::optional<std::string> Device::pop_error_scope() {
  if (state_->error_scopes.empty()) return std::string("no error scope is open");
  auto result = std::move(state_->error_scopes.back());
  state_->error_scopes.pop_back();
  return result;
}

std::vector<PassRecord> Device::take_pass_journal() {
  std::vector<PassRecord> out(state_->pass_journal.begin(), state_->pass_journal.end());
  state_->pass_journal.clear();
  return out;
}

// ---- Object creation -----------------------------------------------------------------------------

namespace {

// The buffer object of `size` bytes the descriptor asks for, without storage yet; none, with the
// error reported, past the device's limit.
std::shared_ptr<detail::BufferState> new_buffer(detail::DeviceState& state, const BufferDescriptor& d,
                                                std::uint64_t size) {
  if (size > state.limits.max_buffer_size) {
    state.report_error(fmt::format("buffer \"{}\" of {} bytes exceeds the limit of {} bytes", d.label, size,
                                   state.limits.max_buffer_size));
    return nullptr;
  }
  auto buffer = std::make_shared<detail::BufferState>();
  buffer->context = state.context;
  buffer->label = d.label;
  buffer->size = size;
  buffer->usage = d.usage;
  glCreateBuffers(1, &buffer->name);
  return buffer;
}

}  // namespace

Buffer Device::create_buffer(const BufferDescriptor& d) { return create_buffer_init(d, {}); }

Buffer Device::create_buffer_init(const BufferDescriptor& d, std::span<const std::byte> contents) {
  const std::uint64_t size = std::max<std::uint64_t>(d.size, contents.size());
  auto buffer = new_buffer(*state_, d, size);
  if (!buffer) return {};
  // Storage is zero-filled when no contents are given, as WebGPU buffers are.
  std::vector<std::byte> zeros;
  const void* data = contents.data();
  if (contents.size() < size) {
    zeros.assign(size, std::byte{0});
    std::copy(contents.begin(), contents.end(), zeros.begin());
    data = zeros.data();
  }
  glNamedBufferStorage(buffer->name, static_cast<GLsizeiptr>(std::max<std::uint64_t>(size, 4)),
                       size == 0 ? nullptr : data, GL_DYNAMIC_STORAGE_BIT);
  detail::set_label(GL_BUFFER, buffer->name, buffer->label);
  return Buffer(std::move(buffer));
}

Buffer Device::create_buffer_filled(const BufferDescriptor& d,
                                    const std::function<void(std::span<std::byte>)>& fill) {
  const std::uint64_t size = d.size;
  if (size == 0) return create_buffer_init(d, {});
  auto buffer = new_buffer(*state_, d, size);
  if (!buffer) return {};
  const auto bytes = static_cast<GLsizeiptr>(size);
  glNamedBufferStorage(buffer->name, bytes, nullptr, GL_DYNAMIC_STORAGE_BIT | GL_MAP_WRITE_BIT);
  void* mapped =
      glMapNamedBufferRange(buffer->name, 0, bytes, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
  if (mapped == nullptr) {
    // A driver that cannot map: the contents go through memory of ours.
    std::vector<std::byte> contents(static_cast<std::size_t>(size));
    fill(contents);
    glNamedBufferSubData(buffer->name, 0, bytes, contents.data());
  } else {
    fill(std::span<std::byte>(static_cast<std::byte*>(mapped), static_cast<std::size_t>(size)));
    if (glUnmapNamedBuffer(buffer->name) == GL_FALSE) {
      // The storage was lost while mapped (a display mode change, say): written once more.
      std::vector<std::byte> contents(static_cast<std::size_t>(size));
      fill(contents);
      glNamedBufferSubData(buffer->name, 0, bytes, contents.data());
    }
  }
  detail::set_label(GL_BUFFER, buffer->name, buffer->label);
  return Buffer(std::move(buffer));
}

namespace detail {

expected<Texture, std::string> make_texture(DeviceState& device, const TextureDescriptor& d) {
  const auto max = device.limits.max_texture_dimension_2d;
  if (d.size.width == 0 || d.size.height == 0 || d.size.width > max || d.size.height > max)
    return unexpected(fmt::format("texture \"{}\" of {} x {} is outside 1 .. {}", d.label, d.size.width,
                                  d.size.height, max));
  if (d.sample_count != 1)
    return unexpected(fmt::format("texture \"{}\": only single-sampled textures are supported", d.label));
  auto texture = std::make_shared<TextureState>();
  texture->context = device.context;
  texture->serial = device.next_serial++;
  texture->label = d.label;
  texture->descriptor = d;
  texture->descriptor.mip_level_count = std::max<std::uint32_t>(1, d.mip_level_count);
  glCreateTextures(GL_TEXTURE_2D, 1, &texture->name);
  glTextureStorage2D(texture->name, static_cast<GLsizei>(texture->descriptor.mip_level_count),
                     format_info(d.format).internal_format, static_cast<GLsizei>(d.size.width),
                     static_cast<GLsizei>(d.size.height));
  glTextureParameteri(texture->name, GL_TEXTURE_MAX_LEVEL,
                      static_cast<GLint>(texture->descriptor.mip_level_count - 1));
  set_label(GL_TEXTURE, texture->name, texture->label);
  return Texture(std::move(texture));
}

}  // namespace detail

Texture Device::create_texture(const TextureDescriptor& d) {
  auto texture = detail::make_texture(*state_, d);
  if (!texture) {
    state_->report_error(std::move(texture.error()));
    return {};
  }
  return std::move(*texture);
}

namespace {

GLint gl_address_mode(AddressMode mode) {
  switch (mode) {
    case AddressMode::ClampToEdge:
      return GL_CLAMP_TO_EDGE;
    case AddressMode::Repeat:
      return GL_REPEAT;
    case AddressMode::MirrorRepeat:
      return GL_MIRRORED_REPEAT;
  }
  return GL_CLAMP_TO_EDGE;
}

}  // namespace

Sampler Device::create_sampler(const SamplerDescriptor& d) {
  auto sampler = std::make_shared<detail::SamplerState>();
  sampler->context = state_->context;
  sampler->label = d.label;
  glCreateSamplers(1, &sampler->name);
  const GLuint s = sampler->name;
  glSamplerParameteri(s, GL_TEXTURE_WRAP_S, gl_address_mode(d.address_mode_u));
  glSamplerParameteri(s, GL_TEXTURE_WRAP_T, gl_address_mode(d.address_mode_v));
  glSamplerParameteri(s, GL_TEXTURE_WRAP_R, gl_address_mode(d.address_mode_w));
  glSamplerParameteri(s, GL_TEXTURE_MAG_FILTER, d.mag_filter == FilterMode::Linear ? GL_LINEAR : GL_NEAREST);
  GLint min_filter = GL_NEAREST_MIPMAP_NEAREST;
  if (d.min_filter == FilterMode::Linear)
    min_filter = d.mipmap_filter == FilterMode::Linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST;
  else
    min_filter = d.mipmap_filter == FilterMode::Linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
  glSamplerParameteri(s, GL_TEXTURE_MIN_FILTER, min_filter);
  glSamplerParameterf(s, GL_TEXTURE_MIN_LOD, d.lod_min_clamp);
  glSamplerParameterf(s, GL_TEXTURE_MAX_LOD, d.lod_max_clamp);
  if (d.compare) {
    glSamplerParameteri(s, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    glSamplerParameteri(s, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(detail::gl_compare(*d.compare)));
  }
  if (d.anisotropy_clamp > 1 && epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic"))
    glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY, static_cast<float>(d.anisotropy_clamp));
  detail::set_label(GL_SAMPLER, s, sampler->label);
  return Sampler(std::move(sampler));
}

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& d) {
  auto module = std::make_shared<detail::ShaderModuleState>();
  module->label = d.label;
  module->source = d.source;
  return ShaderModule(std::move(module));
}

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& d) {
  for (const auto& e : d.entries) {
    if (e.binding >= kBindingsPerGroup) {
      state_->report_error(
          fmt::format("bind group layout \"{}\": binding {} is beyond the {} bindings of a group", d.label,
                      e.binding, kBindingsPerGroup));
      return {};
    }
  }
  auto layout = std::make_shared<detail::BindGroupLayoutState>();
  layout->label = d.label;
  layout->entries = d.entries;
  return BindGroupLayout(std::move(layout));
}

BindGroup Device::create_bind_group(const BindGroupDescriptor& d) {
  if (!d.layout) {
    state_->report_error(fmt::format("bind group \"{}\" has no layout", d.label));
    return {};
  }
  auto group = std::make_shared<detail::BindGroupState>();
  group->label = d.label;
  group->layout = d.layout;
  const auto& layout_entries = d.layout.state()->entries;
  for (const auto& entry : d.entries) {
    auto it = std::find_if(layout_entries.begin(), layout_entries.end(),
                           [&](const BindGroupLayoutEntry& e) { return e.binding == entry.binding; });
    if (it == layout_entries.end()) {
      state_->report_error(fmt::format("bind group \"{}\": binding {} is not in layout \"{}\"", d.label,
                                       entry.binding, d.layout.label()));
      return {};
    }
    const bool is_buffer = std::holds_alternative<BufferBinding>(entry.resource);
    const bool wants_buffer = it->type == BindingType::UniformBuffer ||
                              it->type == BindingType::StorageBuffer ||
                              it->type == BindingType::ReadOnlyStorageBuffer;
    const bool kind_ok = wants_buffer ? is_buffer
                         : it->type == BindingType::Texture
                             ? std::holds_alternative<TextureView>(entry.resource)
                             : std::holds_alternative<Sampler>(entry.resource);
    if (!kind_ok) {
      state_->report_error(fmt::format("bind group \"{}\": binding {} has the wrong kind of resource",
                                       d.label, entry.binding));
      return {};
    }
    if (is_buffer) {
      const auto& b = std::get<BufferBinding>(entry.resource);
      if (!b.buffer) {
        state_->report_error(
            fmt::format("bind group \"{}\": binding {} has no buffer", d.label, entry.binding));
        return {};
      }
      const std::uint64_t size = b.size.value_or(b.buffer.size() - std::min(b.offset, b.buffer.size()));
      if (b.offset + size > b.buffer.size() ||
          (it->type == BindingType::UniformBuffer && size > state_->limits.max_uniform_buffer_binding_size)) {
        state_->report_error(
            fmt::format("bind group \"{}\": binding {} lies outside buffer \"{}\" or its limit", d.label,
                        entry.binding, b.buffer.label()));
        return {};
      }
    } else if (std::holds_alternative<TextureView>(entry.resource)) {
      if (!std::get<TextureView>(entry.resource)) {
        state_->report_error(
            fmt::format("bind group \"{}\": binding {} has no texture", d.label, entry.binding));
        return {};
      }
    } else if (std::holds_alternative<Sampler>(entry.resource) && !group->sampler) {
      group->sampler = std::get<Sampler>(entry.resource);
    }
  }
  group->entries = d.entries;
  return BindGroup(std::move(group));
}

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& d) {
  if (d.bind_group_layouts.size() > state_->limits.max_bind_groups) {
    state_->report_error(fmt::format("pipeline layout \"{}\" has more than {} bind groups", d.label,
                                     state_->limits.max_bind_groups));
    return {};
  }
  auto layout = std::make_shared<detail::PipelineLayoutState>();
  layout->label = d.label;
  layout->layouts = d.bind_group_layouts;
  return PipelineLayout(std::move(layout));
}

SrgbEncodingPause::SrgbEncodingPause() { glDisable(GL_FRAMEBUFFER_SRGB); }
SrgbEncodingPause::~SrgbEncodingPause() { glEnable(GL_FRAMEBUFFER_SRGB); }

}  // namespace ostrel::gpu
