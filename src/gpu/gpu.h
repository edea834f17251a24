// The GPU layer: a small WebGPU-shaped API (device and queue, buffers, textures and views,
// samplers, shader modules, bind group layouts and bind groups, render pipelines, render
// passes, queue writes, labels) over OpenGL 4.5 core. The renderer is written against this
// shape; the layer keeps the WebGPU conventions the renderer relies on:
//
// - clip-space depth runs from 0 (near) to 1 (far), and clip +y is the top of the target;
// - texture row 0 is the top row, both for uploads and for render targets, and viewport and
//   scissor rectangles have their origin at the top-left corner of the target;
// - render-target formats ending in "Srgb" encode linear shader output to sRGB on write;
// - uniform blocks are std140, so a block declared with the field order of a WGSL struct has
//   the same size and offsets;
// - every object carries its label, also as the OpenGL object label (glObjectLabel).
//
// Shader texts are GLSL 4.50 without the #version line. One text holds both stages: the
// vertex stage is compiled with VERTEX_STAGE defined, the fragment stage with FRAGMENT_STAGE,
// and the pipeline's entry-point names are mapped onto main. Resource slots follow the bind
// groups: the OpenGL binding of (group g, binding b) is g * kBindingsPerGroup + b, for uniform
// and storage buffers and for texture units alike. A texture of a bind group is sampled with
// that group's sampler, when the group has one.
//
// Commands run when they are recorded (the command encoder is a token that scopes passes);
// queue writes therefore take effect in program order. Loop thread only: the layer, like the
// OpenGL context beneath it, belongs to the thread that created the device.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "util/expected.h"

namespace ostrel::gpu {

inline constexpr std::uint32_t kBindingsPerGroup = 8;
inline constexpr std::uint32_t kMaxBindGroups = 4;

// ---- Formats and flags -------------------------------------------------------------------------

enum class TextureFormat : std::uint8_t {
  R8Unorm,
  Rg8Unorm,
  Rgba8Unorm,
  Rgba8UnormSrgb,
  Bgra8Unorm,
  Bgra8UnormSrgb,
  Rgba16Float,
  Rgba32Float,
  R32Float,
  Depth24Plus,
  Depth32Float,
};

// The byte order of 8-bit four-channel pixels in memory.
enum class ChannelOrder : std::uint8_t { Rgba, Bgra };

bool is_srgb(TextureFormat format);
bool is_depth(TextureFormat format);
std::uint32_t bytes_per_pixel(TextureFormat format);
std::string_view format_name(TextureFormat format);  // "rgba8unorm-srgb", ...

enum class PresentMode : std::uint8_t { Fifo, FifoRelaxed, Immediate, Mailbox };
enum class CompositeAlphaMode : std::uint8_t { Auto, Opaque, PreMultiplied, PostMultiplied, Inherit };

namespace BufferUsage {
inline constexpr std::uint32_t kMapRead = 1u << 0;
inline constexpr std::uint32_t kCopySrc = 1u << 2;
inline constexpr std::uint32_t kCopyDst = 1u << 3;
inline constexpr std::uint32_t kIndex = 1u << 4;
inline constexpr std::uint32_t kVertex = 1u << 5;
inline constexpr std::uint32_t kUniform = 1u << 6;
inline constexpr std::uint32_t kStorage = 1u << 7;
}  // namespace BufferUsage

namespace TextureUsage {
inline constexpr std::uint32_t kCopySrc = 1u << 0;
inline constexpr std::uint32_t kCopyDst = 1u << 1;
inline constexpr std::uint32_t kTextureBinding = 1u << 2;
inline constexpr std::uint32_t kStorageBinding = 1u << 3;
inline constexpr std::uint32_t kRenderAttachment = 1u << 4;
}  // namespace TextureUsage

namespace ShaderStage {
inline constexpr std::uint32_t kVertex = 1u << 0;
inline constexpr std::uint32_t kFragment = 1u << 1;
}  // namespace ShaderStage

// The WebGPU default limits, which the device enforces on creation of its objects.
struct Limits {
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_dimension_3d = 2048;
  std::uint32_t max_texture_array_layers = 256;
  std::uint32_t max_bind_groups = 4;
  std::uint64_t max_uniform_buffer_binding_size = 65536;
  std::uint64_t max_buffer_size = 268435456;
  std::uint32_t max_vertex_attributes = 16;
  std::uint32_t max_vertex_buffers = 8;
};

struct AdapterInfo {
  std::string name{};  // the driver's renderer string, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::string vendor{};
  std::string version{};  // the OpenGL version string
  bool software = false;  // a CPU rasteriser (llvmpipe, softpipe, swrast)
};

// Whether the adapter's name says it renders on the CPU.
bool is_software_adapter_name(std::string_view name);

// ---- Objects -------------------------------------------------------------------------------------
// Objects are shared handles: copies refer to the same GPU object, which is released when the
// last copy goes. Equality is identity. A default-constructed handle is empty.

namespace detail {
struct BufferState;
struct TextureState;
struct SamplerState;
struct ShaderModuleState;
struct BindGroupLayoutState;
struct BindGroupState;
struct PipelineLayoutState;
struct RenderPipelineState;
struct DeviceState;
}  // namespace detail

template <class State>
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Handle& other) const { return state_ == other.state_; }
  const std::shared_ptr<State>& state() const { return state_; }

 protected:
  std::shared_ptr<State> state_;
};

class Buffer : public Handle<detail::BufferState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  std::uint64_t size() const;
  std::uint32_t usage() const;
  std::uint32_t gl_name() const;
};

struct Extent2d {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const Extent2d&) const = default;
};

class Texture : public Handle<detail::TextureState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  TextureFormat format() const;
  Extent2d size() const;
  std::uint32_t usage() const;
  std::uint32_t mip_level_count() const;
  std::uint32_t gl_name() const;
  // Whether this is a window's back buffer (a surface's current texture drawn into directly):
  // it can be a render target and be read back, but not be sampled or uploaded into. Its rows
  // still count from the top, as every target's do; the layer flips what the window needs.
  bool is_window_back_buffer() const;
};

// The default view of a texture (all of it, its own format).
class TextureView {
 public:
  TextureView() = default;
  explicit TextureView(Texture texture) : texture_(std::move(texture)) {}
  explicit operator bool() const { return static_cast<bool>(texture_); }
  bool operator==(const TextureView&) const = default;
  const Texture& texture() const { return texture_; }

 private:
  Texture texture_;
};

class Sampler : public Handle<detail::SamplerState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  std::uint32_t gl_name() const;
};

class ShaderModule : public Handle<detail::ShaderModuleState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

class BindGroupLayout : public Handle<detail::BindGroupLayoutState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

class BindGroup : public Handle<detail::BindGroupState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  const BindGroupLayout& layout() const;
};

class PipelineLayout : public Handle<detail::PipelineLayoutState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

class RenderPipeline : public Handle<detail::RenderPipelineState> {
 public:
  using Handle::Handle;
  const std::string& label() const;
  std::uint32_t gl_program() const;
};

// ---- Descriptors ---------------------------------------------------------------------------------

struct BufferDescriptor {
  std::string label{};
  std::uint64_t size = 0;
  std::uint32_t usage = 0;
};

struct TextureDescriptor {
  std::string label{};
  Extent2d size{};
  std::uint32_t mip_level_count = 1;
  std::uint32_t sample_count = 1;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  std::uint32_t usage = 0;
};

enum class AddressMode : std::uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode : std::uint8_t { Nearest, Linear };
enum class CompareFunction : std::uint8_t {
  Never,
  Less,
  Equal,
  LessEqual,
  Greater,
  NotEqual,
  GreaterEqual,
  Always
};

struct SamplerDescriptor {
  std::string label{};
  AddressMode address_mode_u = AddressMode::ClampToEdge;
  AddressMode address_mode_v = AddressMode::ClampToEdge;
  AddressMode address_mode_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  std::optional<CompareFunction> compare{};
  std::uint16_t anisotropy_clamp = 1;
};

struct ShaderModuleDescriptor {
  std::string label{};
  std::string source{};  // GLSL 4.50 without #version; both stages, see the header comment
};

enum class BindingType : std::uint8_t {
  UniformBuffer,
  StorageBuffer,
  ReadOnlyStorageBuffer,
  Texture,
  Sampler
};

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  std::uint32_t visibility = 0;  // ShaderStage bits
  BindingType type = BindingType::UniformBuffer;
  bool has_dynamic_offset = false;
  std::optional<std::uint64_t> min_binding_size{};
  // Textures: whether they may be sampled with filtering; samplers: whether they filter.
  bool filterable = true;
};

struct BindGroupLayoutDescriptor {
  std::string label{};
  std::vector<BindGroupLayoutEntry> entries{};
};

struct BufferBinding {
  Buffer buffer{};
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> size{};  // none = the rest of the buffer
};

using BindingResource = std::variant<BufferBinding, TextureView, Sampler>;

struct BindGroupEntry {
  std::uint32_t binding = 0;
  BindingResource resource{};
};

struct BindGroupDescriptor {
  std::string label{};
  BindGroupLayout layout{};
  std::vector<BindGroupEntry> entries{};
};

struct PipelineLayoutDescriptor {
  std::string label{};
  std::vector<BindGroupLayout> bind_group_layouts{};
};

enum class VertexFormat : std::uint8_t { Float32, Float32x2, Float32x3, Float32x4, Uint32, Unorm8x4 };
enum class VertexStepMode : std::uint8_t { Vertex, Instance };

struct VertexAttribute {
  VertexFormat format = VertexFormat::Float32x3;
  std::uint64_t offset = 0;
  std::uint32_t shader_location = 0;
};

struct VertexBufferLayout {
  std::uint64_t array_stride = 0;
  VertexStepMode step_mode = VertexStepMode::Vertex;
  std::vector<VertexAttribute> attributes{};
};

enum class PrimitiveTopology : std::uint8_t { PointList, LineList, LineStrip, TriangleList, TriangleStrip };
enum class FrontFace : std::uint8_t { Ccw, Cw };
enum class CullMode : std::uint8_t { None, Front, Back };

enum class BlendFactor : std::uint8_t {
  Zero,
  One,
  Src,
  OneMinusSrc,
  SrcAlpha,
  OneMinusSrcAlpha,
  Dst,
  OneMinusDst,
  DstAlpha,
  OneMinusDstAlpha,
};
enum class BlendOperation : std::uint8_t { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
  BlendFactor src_factor = BlendFactor::One;
  BlendFactor dst_factor = BlendFactor::Zero;
  BlendOperation operation = BlendOperation::Add;
  bool operator==(const BlendComponent&) const = default;
};

struct BlendState {
  BlendComponent color{};
  BlendComponent alpha{};
  static BlendState replace() { return {}; }
  static BlendState alpha_blending() {
    return {{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
            {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
  }
  static BlendState premultiplied_alpha_blending() {
    return {{BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
            {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
  }
  bool operator==(const BlendState&) const = default;
};

namespace ColorWrites {
inline constexpr std::uint32_t kRed = 1;
inline constexpr std::uint32_t kGreen = 2;
inline constexpr std::uint32_t kBlue = 4;
inline constexpr std::uint32_t kAlpha = 8;
inline constexpr std::uint32_t kAll = 15;
}  // namespace ColorWrites

struct ColorTargetState {
  TextureFormat format = TextureFormat::Rgba8UnormSrgb;
  std::optional<BlendState> blend{};
  std::uint32_t write_mask = ColorWrites::kAll;
};

struct DepthStencilState {
  TextureFormat format = TextureFormat::Depth24Plus;
  bool depth_write_enabled = true;
  CompareFunction depth_compare = CompareFunction::Less;
};

struct RenderPipelineDescriptor {
  std::string label{};
  PipelineLayout layout{};
  ShaderModule module{};
  std::string vertex_entry = "vs_main";
  std::string fragment_entry = "fs_main";
  std::vector<VertexBufferLayout> vertex_buffers{};
  PrimitiveTopology topology = PrimitiveTopology::TriangleList;
  FrontFace front_face = FrontFace::Ccw;
  CullMode cull_mode = CullMode::None;
  std::optional<DepthStencilState> depth_stencil{};
  std::vector<ColorTargetState> targets{};
};

struct Color {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 0.0;
};

enum class StoreOp : std::uint8_t { Store, Discard };

struct RenderPassColorAttachment {
  TextureView view{};
  std::optional<Color> clear{};  // none = keep the target's contents (load)
  StoreOp store = StoreOp::Store;
};

struct RenderPassDepthAttachment {
  TextureView view{};
  std::optional<float> clear_depth{};  // none = load
  StoreOp store = StoreOp::Store;
  // Rectangles x, y, width, height in target pixels: the clear reaches only these (clamped to
  // the target); none = the whole attachment.
  std::vector<std::array<std::uint32_t, 4>> clear_rects{};
};

struct RenderPassDescriptor {
  std::string label{};
  std::vector<RenderPassColorAttachment> color_attachments{};
  std::optional<RenderPassDepthAttachment> depth_attachment{};
};

enum class IndexFormat : std::uint8_t { Uint16, Uint32 };

// ---- Device, queue, passes -------------------------------------------------------------------------

// The OpenGL context a device draws with: the offscreen (EGL) context or a window's context.
class Context {
 public:
  virtual ~Context();
  virtual bool make_current() = 0;
  // A context sharing this one's objects, current nowhere yet, for one background thread; an
  // error where the platform cannot make one.
  virtual expected<std::unique_ptr<Context>, std::string> create_shared();
  // Leaves the calling thread with no current context (a background thread, before it ends).
  virtual void release_current() {}

  // Contexts that share their objects have the same group.
  const Context* share_group() const { return group_ != nullptr ? group_ : this; }

  // The layer's own: an object dropped on a thread that has none of this group's contexts
  // current is deleted by this context when it is next activated on its own thread.
  void defer_texture_delete(unsigned name, std::vector<unsigned> framebuffers);
  void delete_deferred();
  bool has_deferred() const { return has_deferred_.load(std::memory_order_acquire); }
  std::thread::id owner() const { return owner_.load(std::memory_order_acquire); }
  void set_owner(std::thread::id id) { owner_.store(id, std::memory_order_release); }

 protected:
  const Context* group_ = nullptr;  // a shared context: the context it shares with

 private:
  std::mutex deferred_mutex_;
  std::vector<unsigned> deferred_textures_;
  std::vector<unsigned> deferred_framebuffers_;
  std::atomic<bool> has_deferred_{false};
  std::atomic<std::thread::id> owner_{};
};

// Makes the context current on the calling thread unless it already is (cheap when it is).
bool activate(Context& context);

class Device;

class RenderPass {
 public:
  RenderPass(const RenderPass&) = delete;
  RenderPass& operator=(const RenderPass&) = delete;
  RenderPass(RenderPass&& other) noexcept;
  RenderPass& operator=(RenderPass&&) = delete;
  ~RenderPass();  // ends the pass if end() was not called

  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset = 0);
  void set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset = 0);
  void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
  void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
  void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1, std::uint32_t first_vertex = 0,
            std::uint32_t first_instance = 0);
  void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1,
                    std::uint32_t first_index = 0, std::int32_t base_vertex = 0,
                    std::uint32_t first_instance = 0);
  void end();

 private:
  friend class CommandEncoder;
  RenderPass(std::shared_ptr<detail::DeviceState> device, Extent2d target_size, bool bottom_up = false);
  std::shared_ptr<detail::DeviceState> device_;
  Extent2d target_size_{};
  // The target is a window's back buffer (row 0 at the bottom): rectangles are flipped for it.
  bool bottom_up_ = false;
  RenderPipeline pipeline_;
  // Vertex and index buffers stay set across pipeline changes, as in WebGPU; each pipeline has
  // its own vertex array, so set_pipeline applies them to the new one.
  struct BoundVertexBuffer {
    Buffer buffer;
    std::uint64_t offset = 0;
  };
  std::vector<BoundVertexBuffer> vertex_buffers_;
  Buffer index_buffer_;
  IndexFormat index_format_ = IndexFormat::Uint32;
  std::uint64_t index_offset_ = 0;
  bool ended_ = false;
  void apply_buffers();
};

// While it lives, draws write their colours into sRGB targets as given, without the
// linear-to-sRGB encoding: for a GUI toolkit whose colours are sRGB values already.
class SrgbEncodingPause {
 public:
  SrgbEncodingPause();
  ~SrgbEncodingPause();
  SrgbEncodingPause(const SrgbEncodingPause&) = delete;
  SrgbEncodingPause& operator=(const SrgbEncodingPause&) = delete;
};

class CommandEncoder {
 public:
  const std::string& label() const { return label_; }
  // Begins a pass on its attachments (clearing those with a clear value). The pass labels
  // show up as debug groups in OpenGL debuggers. Every pass started is recorded in the
  // device's pass journal (see Device::pass_journal).
  RenderPass begin_render_pass(const RenderPassDescriptor& descriptor);
  // Copies `size` texels of mip level 0 from `source` at `from` into `destination` at `to`
  // (top-left origins), as they are: no filtering, no conversion. Refused (nothing copied)
  // unless both are textures (not a window's back buffer) of the same format and both
  // rectangles lie inside them.
  expected<void, std::string> copy_texture_to_texture(const Texture& source,
                                                      std::array<std::uint32_t, 2> from,
                                                      const Texture& destination,
                                                      std::array<std::uint32_t, 2> to, Extent2d size);

 private:
  friend class Device;
  CommandEncoder(std::shared_ptr<detail::DeviceState> device, std::string label)
      : device_(std::move(device)), label_(std::move(label)) {}
  std::shared_ptr<detail::DeviceState> device_;
  std::string label_{};
};

class Queue {
 public:
  Queue() = default;
  // Writes bytes into a buffer. Writes beyond the buffer's end are refused with a device error.
  void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data);
  template <class T>
  void write_buffer_values(const Buffer& buffer, std::uint64_t offset, std::span<const T> values) {
    write_buffer(buffer, offset, std::as_bytes(values));
  }
  // Uploads a tightly packed image (row 0 = top row) into mip level 0 of a texture at (x, y).
  // The data must hold width x height x bytes-per-pixel bytes; a short buffer is refused and
  // nothing is read from it.
  // For an 8-bit four-channel texture `order` says how the data's bytes come when it is not the
  // texture's own order; the driver then places the channels (a software driver that keeps
  // such textures as R G B A copies R G B A data as it is).
  expected<void, std::string> write_texture(const Texture& texture, std::span<const std::byte> data,
                                            std::uint32_t x, std::uint32_t y, Extent2d size,
                                            std::optional<ChannelOrder> order = std::nullopt);
  // Hands the recorded work to the driver.
  void submit(CommandEncoder&& encoder);
  // Reads a colour texture back as tightly packed bytes, row 0 = top row (test and capture use);
  // 8-bit four-channel textures come back as R G B A whatever their channel order.
  std::vector<std::uint8_t> read_texture(const Texture& texture);
  // Waits until the GPU has finished all submitted work, then reads an 8-bit four-channel colour
  // texture into caller memory as B G R A bytes, tightly packed, row 0 = top row (the frames
  // shared with another process). `out` must hold width x height x 4 bytes; a shorter buffer, an
  // empty handle, a window's back buffer or another format is refused and nothing is written.
  expected<void, std::string> read_texture_bgra_into(const Texture& texture, std::span<std::uint8_t> out);
  // Reads a buffer's contents back (test and diagnostics use).
  std::vector<std::byte> read_buffer(const Buffer& buffer);
  // Waits until the GPU has finished all submitted work.
  void wait_idle();

 private:
  friend class Device;
  explicit Queue(std::shared_ptr<detail::DeviceState> device) : device_(std::move(device)) {}
  std::shared_ptr<detail::DeviceState> device_;
};

// One recorded render pass: its label and how many draw calls it made.
struct PassRecord {
  std::string label{};
  std::uint32_t draws = 0;
};

class Device {
 public:
  // Builds the device on a current context. The label names the device in logs.
  static expected<Device, std::string> create(std::shared_ptr<Context> context, std::string label);
  Device() = default;

  const std::string& label() const;
  const AdapterInfo& adapter_info() const;
  const Limits& limits() const;
  Queue queue() const { return Queue(state_); }
  explicit operator bool() const { return state_ != nullptr; }

  Buffer create_buffer(const BufferDescriptor& descriptor);
  // A buffer created with its contents (like mapped_at_creation + unmap).
  Buffer create_buffer_init(const BufferDescriptor& descriptor, std::span<const std::byte> contents);
  // A buffer of descriptor.size bytes that `fill` writes straight into its storage (mapped at
  // creation), with no copy of the contents in between; `fill` writes every byte.
  Buffer create_buffer_filled(const BufferDescriptor& descriptor,
                              const std::function<void(std::span<std::byte>)>& fill);
  Texture create_texture(const TextureDescriptor& descriptor);
  Sampler create_sampler(const SamplerDescriptor& descriptor);
  ShaderModule create_shader_module(const ShaderModuleDescriptor& descriptor);
  BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& descriptor);
  BindGroup create_bind_group(const BindGroupDescriptor& descriptor);
  PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& descriptor);
  RenderPipeline create_render_pipeline(const RenderPipelineDescriptor& descriptor);
  CommandEncoder create_command_encoder(std::string label);

  // Validation errors: objects that cannot be made come back empty and the error goes to the
  // innermost open error scope, or, with none open, to the log (ERROR, "ostrel_runtime::gpu").
  void push_error_scope();
  std::optional<std::string> pop_error_scope();  // the first error caught by the scope

  // The labels of the render passes begun since the journal was last taken (oldest first,
  // at most 1024 kept). Lets tests and diagnostics see which passes a frame recorded.
  std::vector<PassRecord> take_pass_journal();

  bool make_current();
  const std::shared_ptr<detail::DeviceState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::DeviceState> state_;
};

// The object label OpenGL holds for a buffer (read back through glGetObjectLabel).
std::string gl_buffer_label(const Buffer& buffer);
std::string gl_texture_label(const Texture& texture);

}  // namespace ostrel::gpu
