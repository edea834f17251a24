// The GPU layer over OpenGL 4.5 core (direct state access throughout).
//
// Sections: formats; object records; device creation and errors; object creation; pipelines;
// render passes; queue.
#include "gpu/gpu.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "gpu/gpu_internal.h"
#include "util/ascii.h"
#include "util/log.h"

namespace ostrel::gpu {

namespace {
constexpr std::string_view kLogTarget = "ostrel_runtime::gpu";
constexpr std::size_t kPassJournalLimit = 1024;
}  // namespace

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

Context::~Context() {
  if (current_context == this) current_context = nullptr;
}

bool activate(Context& context) {
  if (current_context == &context) return true;
  if (!context.make_current()) return false;
  current_context = &context;
  return true;
}

namespace detail {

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
  log::error(kLogTarget, "GPU validation error on device \"{}\": {}", label, text);
}

BufferState::~BufferState() {
  if (context) activate(*context);
  if (name != 0) glDeleteBuffers(1, &name);
}

TextureState::~TextureState() {
  if (context) activate(*context);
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

GLuint framebuffer_for(DeviceState& device, const TextureView& color, const TextureView* depth) {
  auto& state = *color.texture().state();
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

void set_label(GLenum kind, GLuint name, const std::string& label) {
  if (name != 0 && !label.empty())
    glObjectLabel(kind, name, static_cast<GLsizei>(label.size()), label.data());
}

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

Buffer Device::create_buffer(const BufferDescriptor& d) { return create_buffer_init(d, {}); }

Buffer Device::create_buffer_init(const BufferDescriptor& d, std::span<const std::byte> contents) {
  const std::uint64_t size = std::max<std::uint64_t>(d.size, contents.size());
  if (size > state_->limits.max_buffer_size) {
    state_->report_error(fmt::format("buffer \"{}\" of {} bytes exceeds the limit of {} bytes", d.label, size,
                                     state_->limits.max_buffer_size));
    return {};
  }
  auto buffer = std::make_shared<detail::BufferState>();
  buffer->context = state_->context;
  buffer->label = d.label;
  buffer->size = size;
  buffer->usage = d.usage;
  glCreateBuffers(1, &buffer->name);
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
  set_label(GL_BUFFER, buffer->name, buffer->label);
  return Buffer(std::move(buffer));
}

Texture Device::create_texture(const TextureDescriptor& d) {
  const auto max = state_->limits.max_texture_dimension_2d;
  if (d.size.width == 0 || d.size.height == 0 || d.size.width > max || d.size.height > max) {
    state_->report_error(fmt::format("texture \"{}\" of {} x {} is outside 1 .. {}", d.label, d.size.width,
                                     d.size.height, max));
    return {};
  }
  if (d.sample_count != 1) {
    state_->report_error(fmt::format("texture \"{}\": only single-sampled textures are supported", d.label));
    return {};
  }
  auto texture = std::make_shared<detail::TextureState>();
  texture->context = state_->context;
  texture->serial = state_->next_serial++;
  texture->label = d.label;
  texture->descriptor = d;
  texture->descriptor.mip_level_count = std::max<std::uint32_t>(1, d.mip_level_count);
  glCreateTextures(GL_TEXTURE_2D, 1, &texture->name);
  glTextureStorage2D(texture->name, static_cast<GLsizei>(texture->descriptor.mip_level_count),
                     detail::format_info(d.format).internal_format, static_cast<GLsizei>(d.size.width),
                     static_cast<GLsizei>(d.size.height));
  glTextureParameteri(texture->name, GL_TEXTURE_MAX_LEVEL,
                      static_cast<GLint>(texture->descriptor.mip_level_count - 1));
  set_label(GL_TEXTURE, texture->name, texture->label);
  return Texture(std::move(texture));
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
    glSamplerParameteri(s, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(gl_compare(*d.compare)));
  }
  if (d.anisotropy_clamp > 1 && epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic"))
    glSamplerParameterf(s, GL_TEXTURE_MAX_ANISOTROPY, static_cast<float>(d.anisotropy_clamp));
  set_label(GL_SAMPLER, s, sampler->label);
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

// ---- Pipelines -------------------------------------------------------------------------------------

namespace {

expected<GLuint, std::string> compile_stage(GLenum stage, const std::string& source,
                                            const std::string& entry) {
  const char* stage_define = stage == GL_VERTEX_SHADER ? "VERTEX_STAGE" : "FRAGMENT_STAGE";
  const std::string text = fmt::format("#version 450 core\n#define {} 1\n#define {} main\n#line 1\n{}",
                                       stage_define, entry, source);
  const GLuint shader = glCreateShader(stage);
  const char* ptr = text.c_str();
  glShaderSource(shader, 1, &ptr, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    glDeleteShader(shader);
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return unexpected(std::move(log));
  }
  return shader;
}

struct VertexFormatInfo {
  GLint components;
  GLenum type;
  bool normalized;
  bool integer;
};

VertexFormatInfo vertex_format_info(VertexFormat f) {
  switch (f) {
    case VertexFormat::Float32:
      return {1, GL_FLOAT, false, false};
    case VertexFormat::Float32x2:
      return {2, GL_FLOAT, false, false};
    case VertexFormat::Float32x3:
      return {3, GL_FLOAT, false, false};
    case VertexFormat::Float32x4:
      return {4, GL_FLOAT, false, false};
    case VertexFormat::Uint32:
      return {1, GL_UNSIGNED_INT, false, true};
    case VertexFormat::Unorm8x4:
      return {4, GL_UNSIGNED_BYTE, true, false};
  }
  return {4, GL_FLOAT, false, false};
}

}  // namespace

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& d) {
  if (!d.module || !d.layout) {
    state_->report_error(fmt::format("render pipeline \"{}\" needs a shader module and a layout", d.label));
    return {};
  }
  if (d.vertex_buffers.size() > state_->limits.max_vertex_buffers) {
    state_->report_error(fmt::format("render pipeline \"{}\" has too many vertex buffers", d.label));
    return {};
  }
  const auto& source = d.module.state()->source;
  auto vs = compile_stage(GL_VERTEX_SHADER, source, d.vertex_entry);
  if (!vs) {
    state_->report_error(fmt::format("shader module \"{}\", vertex stage: {}", d.module.label(), vs.error()));
    return {};
  }
  auto fs = compile_stage(GL_FRAGMENT_SHADER, source, d.fragment_entry);
  if (!fs) {
    glDeleteShader(*vs);
    state_->report_error(
        fmt::format("shader module \"{}\", fragment stage: {}", d.module.label(), fs.error()));
    return {};
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  glDetachShader(program, *vs);
  glDetachShader(program, *fs);
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, length, nullptr, log.data());
    glDeleteProgram(program);
    state_->report_error(fmt::format("render pipeline \"{}\": link failed: {}", d.label, log.c_str()));
    return {};
  }
  auto pipeline = std::make_shared<detail::RenderPipelineState>();
  pipeline->context = state_->context;
  pipeline->program = program;
  pipeline->label = d.label;
  pipeline->descriptor = d;
  set_label(GL_PROGRAM, program, d.label);
  glCreateVertexArrays(1, &pipeline->vertex_array);
  const GLuint vao = pipeline->vertex_array;
  for (std::size_t slot = 0; slot < d.vertex_buffers.size(); ++slot) {
    const auto& layout = d.vertex_buffers[slot];
    for (const auto& attribute : layout.attributes) {
      const auto info = vertex_format_info(attribute.format);
      glEnableVertexArrayAttrib(vao, attribute.shader_location);
      if (info.integer)
        glVertexArrayAttribIFormat(vao, attribute.shader_location, info.components, info.type,
                                   static_cast<GLuint>(attribute.offset));
      else
        glVertexArrayAttribFormat(vao, attribute.shader_location, info.components, info.type,
                                  info.normalized ? GL_TRUE : GL_FALSE,
                                  static_cast<GLuint>(attribute.offset));
      glVertexArrayAttribBinding(vao, attribute.shader_location, static_cast<GLuint>(slot));
    }
    glVertexArrayBindingDivisor(vao, static_cast<GLuint>(slot),
                                layout.step_mode == VertexStepMode::Instance ? 1 : 0);
  }
  set_label(GL_VERTEX_ARRAY, vao, d.label);
  return RenderPipeline(std::move(pipeline));
}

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
    glClearNamedFramebufferfv(fbo, GL_DEPTH, 0, &value);
  }
  glEnable(GL_SCISSOR_TEST);
  glViewportIndexedf(0, 0.0f, 0.0f, static_cast<float>(size.width), static_cast<float>(size.height));
  glDepthRangef(0.0f, 1.0f);
  glScissor(0, 0, static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height));
  return RenderPass(device_, size);
}

RenderPass::RenderPass(std::shared_ptr<detail::DeviceState> device, Extent2d target_size)
    : device_(std::move(device)), target_size_(target_size), ended_(target_size.width == 0) {}

RenderPass::RenderPass(RenderPass&& other) noexcept
    : device_(std::move(other.device_)),
      target_size_(other.target_size_),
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
    glDepthFunc(gl_compare(d.depth_stencil->depth_compare));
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
  glScissor(static_cast<GLint>(x0), static_cast<GLint>(y0), static_cast<GLsizei>(w), static_cast<GLsizei>(h));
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

// ---- Queue -----------------------------------------------------------------------------------------

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) {
  if (!buffer) {
    device_->report_error("write to an empty buffer handle");
    return;
  }
  if (offset > buffer.size() || data.size() > buffer.size() - offset) {
    device_->report_error(fmt::format("write of {} bytes at {} lies outside buffer \"{}\" of {} bytes",
                                      data.size(), offset, buffer.label(), buffer.size()));
    return;
  }
  if (data.empty()) return;
  glNamedBufferSubData(buffer.gl_name(), static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(data.size()),
                       data.data());
}

expected<void, std::string> Queue::write_texture(const Texture& texture, std::span<const std::byte> data,
                                                 std::uint32_t x, std::uint32_t y, Extent2d size) {
  if (!texture) return unexpected(std::string("upload into an empty texture handle"));
  const Extent2d full = texture.size();
  if (x > full.width || y > full.height || size.width > full.width - x || size.height > full.height - y)
    return unexpected(fmt::format("upload of {} x {} at ({}, {}) lies outside texture \"{}\" of {} x {}",
                                  size.width, size.height, x, y, texture.label(), full.width, full.height));
  const std::uint64_t needed =
      std::uint64_t{size.width} * std::uint64_t{size.height} * bytes_per_pixel(texture.format());
  if (data.size() < needed)
    return unexpected(fmt::format("upload into texture \"{}\" needs {} bytes for {} x {} pixels, got {}",
                                  texture.label(), needed, size.width, size.height, data.size()));
  if (size.width == 0 || size.height == 0) return {};
  const auto info = detail::format_info(texture.format());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTextureSubImage2D(texture.gl_name(), 0, static_cast<GLint>(x), static_cast<GLint>(y),
                      static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), info.pixel_format,
                      info.pixel_type, data.data());
  return {};
}

void Queue::submit(CommandEncoder&& encoder) {
  (void)encoder;
  glFlush();
}

std::vector<std::uint8_t> Queue::read_texture(const Texture& texture) {
  if (!texture || is_depth(texture.format())) return {};
  const Extent2d size = texture.size();
  std::vector<std::uint8_t> out(std::size_t{size.width} * size.height * bytes_per_pixel(texture.format()));
  const auto info = detail::format_info(texture.format());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  glGetTextureImage(texture.gl_name(), 0, info.pixel_format, info.pixel_type,
                    static_cast<GLsizei>(out.size()), out.data());
  return out;
}

std::vector<std::byte> Queue::read_buffer(const Buffer& buffer) {
  if (!buffer) return {};
  std::vector<std::byte> out(buffer.size());
  if (!out.empty())
    glGetNamedBufferSubData(buffer.gl_name(), 0, static_cast<GLsizeiptr>(out.size()), out.data());
  return out;
}

void Queue::wait_idle() { glFinish(); }

}  // namespace ostrel::gpu
