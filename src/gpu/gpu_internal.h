// The object records behind the GPU layer's handles. Only the layer's own sources include it.
#pragma once
#include <epoxy/gl.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.h"

namespace ostrel::gpu::detail {

// The log target of the GPU layer's messages.
inline constexpr std::string_view kLogTarget = "ostrel_runtime::gpu";

// Forgets that `context` is current on the calling thread (its native context is about to end
// while the object lives on).
void forget_current(const Context& context);

struct DeviceState {
  std::shared_ptr<Context> context;
  std::string label;
  AdapterInfo adapter;
  Limits limits;
  std::vector<std::optional<std::string>> error_scopes;
  std::deque<PassRecord> pass_journal;
  std::atomic<std::uint64_t> next_serial{1};  // objects are made on the uploader thread too
  GLint uniform_offset_alignment = 256;
  // The clip-space origin now set: the upper left for textures (row 0 = top), the lower left
  // while a pass draws into a window's back buffer, whose row 0 is its bottom.
  bool clip_origin_lower_left = false;

  void report_error(std::string text);
};

struct BufferState {
  std::shared_ptr<Context> context;
  GLuint name = 0;
  std::string label;
  std::uint64_t size = 0;
  std::uint32_t usage = 0;
  ~BufferState();
};

struct TextureState {
  std::shared_ptr<Context> context;
  GLuint name = 0;
  std::uint64_t serial = 0;
  std::string label;
  TextureDescriptor descriptor;
  // A window's back buffer: no texture object (name 0); it is drawn through the default
  // framebuffer.
  bool window_back_buffer = false;
  // Framebuffers that draw into this texture, one per depth attachment serial (0 = none).
  std::vector<std::pair<std::uint64_t, GLuint>> framebuffers;
  ~TextureState();
};

struct SamplerState {
  std::shared_ptr<Context> context;
  GLuint name = 0;
  std::string label;
  ~SamplerState();
};

struct ShaderModuleState {
  std::string label;
  std::string source;
};

struct BindGroupLayoutState {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

struct BindGroupState {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
  std::optional<Sampler> sampler;  // the sampler its textures are sampled with
};

struct PipelineLayoutState {
  std::string label;
  std::vector<BindGroupLayout> layouts;
};

struct RenderPipelineState {
  std::shared_ptr<Context> context;
  GLuint program = 0;
  GLuint vertex_array = 0;
  std::string label;
  RenderPipelineDescriptor descriptor;
  ~RenderPipelineState();
};

// A texture with its storage allocated (contents unset); the error says why it cannot be made.
// Any thread with a context of the device's group current.
expected<Texture, std::string> make_texture(DeviceState& device, const TextureDescriptor& descriptor);

// Whether an object of `owner`'s group can be deleted on the calling thread now (making `owner`
// current when this is its thread); false: hand it to `owner` for later.
bool can_delete_here(Context& owner, bool has_framebuffers);

// A window's back buffer seen as a colour texture of `size` (see Texture::is_window_back_buffer).
Texture window_back_buffer(std::shared_ptr<Context> context, std::string label, TextureFormat format,
                           Extent2d size);

// The framebuffer object that renders into a colour view (and an optional depth view); 0, the
// default framebuffer, for a window's back buffer.
GLuint framebuffer_for(DeviceState& device, const TextureView& color, const TextureView* depth);

struct FormatInfo {
  GLenum internal_format;
  GLenum pixel_format;
  GLenum pixel_type;
};
FormatInfo format_info(TextureFormat format);

// The GL comparison of a depth test or a comparison sampler.
GLenum gl_compare(CompareFunction f);

// Names a GL object for debuggers and the label read-back (nothing for an empty label).
void set_label(GLenum kind, GLuint name, const std::string& label);

}  // namespace ostrel::gpu::detail
