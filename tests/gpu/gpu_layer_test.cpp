// The GPU layer on the offscreen OpenGL context: the WebGPU conventions it keeps (top row
// first, top-left viewport origin, depth 0..1, front faces, sRGB targets), labels, uniform
// block layout, validation errors and the refusal of short upload buffers; and the same
// conventions on a window's back buffer, which frames are drawn into directly.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gpu/context.h"
#include "gpu/gpu.h"
#include "gpu/surface.h"
#include "gpu/uploader.h"
#include "platform/env.h"

namespace ostrel::gpu {
namespace {

struct Vertex {
  float position[3];
  float uv[2];
};

// Positions are clip coordinates; depth and colour come from the vertex attributes.
constexpr const char* kFlatShader = R"(
layout(std140, binding = 0) uniform Uniforms { vec4 color; vec4 offset; } u;
#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 v_uv;
void vs_main() { gl_Position = vec4(position + u.offset.xyz, 1.0); v_uv = uv; }
#endif
#ifdef FRAGMENT_STAGE
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void fs_main() { out_color = u.color; }
#endif
)";

constexpr const char* kTextureShader = R"(
layout(binding = 1) uniform sampler2D image;
#ifdef VERTEX_STAGE
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 0) out vec2 v_uv;
void vs_main() { gl_Position = vec4(position, 1.0); v_uv = uv; }
#endif
#ifdef FRAGMENT_STAGE
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;
void fs_main() { out_color = texture(image, v_uv); }
#endif
)";

// A single-level texture that is sampled and written by uploads.
TextureDescriptor sampled(std::string label, Extent2d size, TextureFormat format) {
  return {std::move(label), size, 1, 1, format, TextureUsage::kTextureBinding | TextureUsage::kCopyDst};
}

class GpuLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = create_offscreen_context();
    if (!context) GTEST_SKIP() << "no offscreen OpenGL 4.5 context: " << context.error();
    auto created = Device::create(*context, "test");
    ASSERT_TRUE(created.has_value()) << created.error();
    device = *created;
    queue = device.queue();
  }

  Texture target(TextureFormat format, std::uint32_t w, std::uint32_t h) {
    return device.create_texture(
        {"target", {w, h}, 1, 1, format, TextureUsage::kRenderAttachment | TextureUsage::kCopySrc});
  }

  RenderPipeline flat_pipeline(TextureFormat format, CullMode cull,
                               std::optional<DepthStencilState> depth = {}) {
    bgl = device.create_bind_group_layout(
        {"flat_bgl", {{0, ShaderStage::kVertex | ShaderStage::kFragment, BindingType::UniformBuffer}}});
    RenderPipelineDescriptor d;
    d.label = "flat";
    d.layout = device.create_pipeline_layout({"flat_pll", {bgl}});
    d.module = device.create_shader_module({"flat", kFlatShader});
    d.vertex_buffers = {
        {20, VertexStepMode::Vertex, {{VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x2, 12, 1}}}};
    d.cull_mode = cull;
    d.depth_stencil = depth;
    d.targets = {{format, BlendState::replace(), ColorWrites::kAll}};
    return device.create_render_pipeline(d);
  }

  BindGroup color_group(std::array<float, 4> color, std::array<float, 4> offset = {}) {
    std::array<float, 8> block{};
    std::memcpy(block.data(), color.data(), 16);
    std::memcpy(block.data() + 4, offset.data(), 16);
    auto buffer = device.create_buffer({"flat_uniforms", 32, BufferUsage::kUniform | BufferUsage::kCopyDst});
    queue.write_buffer_values(buffer, 0, std::span<const float>(block));
    return device.create_bind_group({"flat_bg", bgl, {{0, BufferBinding{buffer, 0, std::nullopt}}}});
  }

  Buffer vertices(std::vector<Vertex> v) {
    return device.create_buffer_init({"vb", v.size() * sizeof(Vertex), BufferUsage::kVertex},
                                     std::as_bytes(std::span(v)));
  }

  static std::array<std::uint8_t, 4> pixel(const std::vector<std::uint8_t>& px, std::uint32_t width,
                                           std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return {px[at], px[at + 1], px[at + 2], px[at + 3]};
  }

  Device device;
  Queue queue;
  BindGroupLayout bgl;
};

// A counter-clockwise triangle (in clip space, y up) covering the top-left half of the target.
std::vector<Vertex> top_left_triangle(float z = 0.5f) {
  return {{{-1, 1, z}, {0, 0}}, {{-1, -1, z}, {0, 1}}, {{1, 1, z}, {1, 0}}};
}

TEST_F(GpuLayer, ClipTopIsRowZeroAndCounterClockwiseIsFront) {
  auto tex = target(TextureFormat::Rgba8Unorm, 8, 8);
  auto pipeline = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::Back);
  auto group = color_group({1, 0, 0, 1});
  auto vb = vertices(top_left_triangle());
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass = encoder.begin_render_pass(
        {"p", {{TextureView(tex), Color{0, 0, 1, 1}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vb);
    pass.draw(3);
  }
  queue.submit(std::move(encoder));
  const auto px = queue.read_texture(tex);
  // Drawn (not culled), and in the top-left corner of the image (row 0 = top).
  EXPECT_EQ(pixel(px, 8, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(px, 8, 7, 7), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  // Culling front faces removes it.
  auto culled = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::Front);
  auto encoder2 = device.create_command_encoder("enc");
  {
    auto pass = encoder2.begin_render_pass(
        {"p", {{TextureView(tex), Color{0, 0, 1, 1}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(culled);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vb);
    pass.draw(3);
  }
  EXPECT_EQ(pixel(queue.read_texture(tex), 8, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
}

// Buffers stay bound when the pass switches pipelines (each pipeline has its own vertex array
// underneath); an indexed draw with no index buffer is an error, not a read of stray memory.
TEST_F(GpuLayer, BuffersOutliveAPipelineSwitchAndIndexedDrawsNeedAnIndexBuffer) {
  auto tex = target(TextureFormat::Rgba8Unorm, 8, 8);
  auto first = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::Front);
  auto second = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::None);
  auto group = color_group({0, 1, 0, 1});
  auto vb = vertices(top_left_triangle());
  auto encoder = device.create_command_encoder("enc");
  device.push_error_scope();
  {
    auto pass = encoder.begin_render_pass(
        {"p", {{TextureView(tex), Color{0, 0, 0, 1}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(first);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vb);
    pass.set_pipeline(second);
    pass.draw(3);
    pass.draw_indexed(3);
  }
  const auto error = device.pop_error_scope();
  queue.submit(std::move(encoder));
  EXPECT_EQ(pixel(queue.read_texture(tex), 8, 0, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("indexed draw without an index buffer"), std::string::npos) << *error;
}

TEST_F(GpuLayer, ViewportAndScissorOriginIsTopLeft) {
  auto tex = target(TextureFormat::Rgba8Unorm, 16, 16);
  auto pipeline = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::None);
  auto group = color_group({0, 1, 0, 1});
  auto vb = vertices({{{-1, -1, 0.5f}, {0, 0}}, {{3, -1, 0.5f}, {0, 0}}, {{-1, 3, 0.5f}, {0, 0}}});
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass = encoder.begin_render_pass(
        {"p", {{TextureView(tex), Color{0, 0, 0, 1}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_viewport(8, 0, 8, 4, 0, 1);
    pass.set_scissor_rect(8, 0, 8, 4);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vb);
    pass.draw(3);
  }
  const auto px = queue.read_texture(tex);
  EXPECT_EQ(pixel(px, 16, 12, 1)[1], 255);  // inside: top-right strip
  EXPECT_EQ(pixel(px, 16, 12, 8)[1], 0);    // below it
  EXPECT_EQ(pixel(px, 16, 3, 1)[1], 0);     // left of it
}

TEST_F(GpuLayer, DepthRangeIsZeroToOne) {
  auto tex = target(TextureFormat::Rgba8Unorm, 4, 4);
  auto depth = device.create_texture(
      {"depth", {4, 4}, 1, 1, TextureFormat::Depth24Plus, TextureUsage::kRenderAttachment});
  auto pipeline = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::None,
                                DepthStencilState{TextureFormat::Depth24Plus, true, CompareFunction::Less});
  auto near_red = color_group({1, 0, 0, 1});
  auto far_green = color_group({0, 1, 0, 1});
  auto full = [](float z) {
    return std::vector<Vertex>{{{-1, -1, z}, {0, 0}}, {{3, -1, z}, {0, 0}}, {{-1, 3, z}, {0, 0}}};
  };
  // z = -0.5 lies outside 0..1 and is clipped; z = 0.25 is drawn in front of z = 0.75.
  auto behind_eye = vertices(full(-0.5f));
  auto front = vertices(full(0.25f));
  auto back = vertices(full(0.75f));
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass =
        encoder.begin_render_pass({"p",
                                   {{TextureView(tex), Color{0, 0, 0, 1}, StoreOp::Store}},
                                   RenderPassDepthAttachment{TextureView(depth), 1.0f, StoreOp::Store}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, color_group({0, 0, 1, 1}));
    pass.set_vertex_buffer(0, behind_eye);
    pass.draw(3);
    pass.set_bind_group(0, near_red);
    pass.set_vertex_buffer(0, front);
    pass.draw(3);
    pass.set_bind_group(0, far_green);
    pass.set_vertex_buffer(0, back);
    pass.draw(3);
  }
  EXPECT_EQ(pixel(queue.read_texture(tex), 4, 1, 1), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
}

TEST_F(GpuLayer, SrgbTargetEncodesLinearOutputAndClear) {
  auto tex = target(TextureFormat::Rgba8UnormSrgb, 2, 2);
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass = encoder.begin_render_pass(
        {"p", {{TextureView(tex), Color{0.5, 0.0, 1.0, 1.0}, StoreOp::Store}}, std::nullopt});
  }
  const auto px = queue.read_texture(tex);
  EXPECT_NEAR(px[0], 188, 1);  // linear 0.5 is sRGB 188
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 255);
}

TEST_F(GpuLayer, TextureUploadsAreTopRowFirstAndSampledWithTheGroupSampler) {
  auto image = device.create_texture(sampled("image", {1, 2}, TextureFormat::Rgba8Unorm));
  const std::array<std::uint8_t, 8> rows{255, 0, 0, 255, 0, 255, 0, 255};  // top red, bottom green
  ASSERT_TRUE(queue.write_texture(image, std::as_bytes(std::span(rows)), 0, 0, {1, 2}).has_value());
  auto layout = device.create_bind_group_layout({"tex_bgl",
                                                 {{1, ShaderStage::kFragment, BindingType::Texture},
                                                  {2, ShaderStage::kFragment, BindingType::Sampler}}});
  auto sampler = device.create_sampler({.label = "nearest"});
  auto group = device.create_bind_group({"tex_bg", layout, {{1, TextureView(image)}, {2, sampler}}});
  RenderPipelineDescriptor d;
  d.label = "tex";
  d.layout = device.create_pipeline_layout({"tex_pll", {layout}});
  d.module = device.create_shader_module({"tex", kTextureShader});
  d.vertex_buffers = {
      {20, VertexStepMode::Vertex, {{VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x2, 12, 1}}}};
  d.targets = {{TextureFormat::Rgba8Unorm, std::nullopt, ColorWrites::kAll}};
  auto pipeline = device.create_render_pipeline(d);
  ASSERT_TRUE(pipeline);
  // A full-target quad whose v runs 0 at the top to 1 at the bottom.
  auto vb = vertices({{{-1, 1, 0.5f}, {0, 0}},
                      {{-1, -1, 0.5f}, {0, 1}},
                      {{1, 1, 0.5f}, {1, 0}},
                      {{1, 1, 0.5f}, {1, 0}},
                      {{-1, -1, 0.5f}, {0, 1}},
                      {{1, -1, 0.5f}, {1, 1}}});
  auto tex = target(TextureFormat::Rgba8Unorm, 4, 4);
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass = encoder.begin_render_pass(
        {"p", {{TextureView(tex), Color{0, 0, 0, 1}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vb);
    pass.draw(6);
  }
  const auto px = queue.read_texture(tex);
  EXPECT_EQ(pixel(px, 4, 1, 0)[0], 255);  // top of the target shows the top row
  EXPECT_EQ(pixel(px, 4, 1, 3)[1], 255);  // bottom shows the bottom row
}

TEST_F(GpuLayer, ShortUploadBuffersAreRefused) {
  auto image =
      device.create_texture({"image", {4, 4}, 1, 1, TextureFormat::Rgba8Unorm, TextureUsage::kCopyDst});
  std::vector<std::byte> short_data(4 * 4 * 4 - 1);
  auto result = queue.write_texture(image, short_data, 0, 0, {4, 4});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("needs 64 bytes"), std::string::npos) << result.error();
  // Out of bounds of the texture.
  std::vector<std::byte> enough(64);
  EXPECT_FALSE(queue.write_texture(image, enough, 1, 0, {4, 4}).has_value());
  EXPECT_TRUE(queue.write_texture(image, enough, 0, 0, {4, 4}).has_value());
}

// A copy between textures moves the texels as they are into the rectangle asked for and leaves
// the rest; other formats and rectangles outside either texture are refused with nothing copied.
TEST_F(GpuLayer, TextureCopiesKeepTexelsAndRefuseWhatDoesNotFit) {
  auto source = device.create_texture({"source",
                                       {4, 2},
                                       1,
                                       1,
                                       TextureFormat::Bgra8UnormSrgb,
                                       TextureUsage::kCopySrc | TextureUsage::kCopyDst});
  std::vector<std::uint8_t> texels(4 * 2 * 4);
  for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(10 + i);
  ASSERT_TRUE(queue.write_texture(source, std::as_bytes(std::span(texels)), 0, 0, {4, 2}).has_value());
  auto dest = target(TextureFormat::Bgra8UnormSrgb, 8, 4);
  auto encoder = device.create_command_encoder("copy");
  {
    auto pass = encoder.begin_render_pass(
        {"clear", {{TextureView(dest), Color{0, 0, 0, 1}, StoreOp::Store}}, std::nullopt});
    pass.end();
  }
  // Columns 1..3 of the source's bottom row to (5, 3).
  ASSERT_TRUE(encoder.copy_texture_to_texture(source, {1, 1}, dest, {5, 3}, {3, 1}).has_value());
  EXPECT_FALSE(encoder.copy_texture_to_texture(source, {0, 0}, dest, {6, 0}, {4, 2}).has_value());
  EXPECT_FALSE(encoder.copy_texture_to_texture(source, {1, 0}, dest, {0, 0}, {4, 2}).has_value());
  EXPECT_FALSE(
      encoder.copy_texture_to_texture(source, {0, 0}, target(TextureFormat::Rgba8Unorm, 8, 4), {0, 0}, {4, 2})
          .has_value());
  queue.submit(std::move(encoder));
  const auto px = queue.read_texture(dest);  // R G B A
  for (std::uint32_t x = 5; x < 8; ++x) {
    const std::size_t at = ((1 * 4) + (x - 4)) * 4;  // source texel (x - 4, 1), stored B G R A
    EXPECT_EQ(pixel(px, 8, x, 3),
              (std::array<std::uint8_t, 4>{texels[at + 2], texels[at + 1], texels[at], texels[at + 3]}));
  }
  EXPECT_EQ(pixel(px, 8, 4, 3), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(px, 8, 5, 2), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

// Four-channel data in the other channel order lands with its channels in place.
TEST_F(GpuLayer, UploadsInTheOtherChannelOrderKeepTheirChannels) {
  const std::vector<std::uint8_t> rgba{10, 20, 30, 255, 40, 50, 60, 128};
  for (const auto format : {TextureFormat::Bgra8UnormSrgb, TextureFormat::Rgba8Unorm}) {
    SCOPED_TRACE(format_name(format));
    auto image = device.create_texture({"image", {2, 1}, 1, 1, format, TextureUsage::kCopyDst});
    ASSERT_TRUE(queue.write_texture(image, std::as_bytes(std::span(rgba)), 0, 0, {2, 1}, ChannelOrder::Rgba)
                    .has_value());
    EXPECT_EQ(queue.read_texture(image), rgba);  // read back as R G B A
    const std::vector<std::uint8_t> bgra{30, 20, 10, 255, 60, 50, 40, 128};
    ASSERT_TRUE(queue.write_texture(image, std::as_bytes(std::span(bgra)), 0, 0, {2, 1}, ChannelOrder::Bgra)
                    .has_value());
    EXPECT_EQ(queue.read_texture(image), rgba);
  }
}

// A buffer filled in place holds exactly what the fill wrote, and a later queue write reaches it
// (it stays writable once unmapped); one over the limit is refused without the fill running.
TEST_F(GpuLayer, FilledBuffersHoldWhatTheFillWrote) {
  const std::size_t size = 3 * 1024 + 5;
  std::vector<std::byte> expected(size);
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<std::byte>((i * 7 + 3) & 0xFF);
  int fills = 0;
  auto buffer = device.create_buffer_filled({"filled", size, BufferUsage::kVertex | BufferUsage::kCopyDst},
                                            [&](std::span<std::byte> out) {
                                              ++fills;
                                              ASSERT_EQ(out.size(), size);
                                              std::copy(expected.begin(), expected.end(), out.begin());
                                            });
  ASSERT_TRUE(buffer);
  EXPECT_EQ(fills, 1);
  EXPECT_EQ(queue.read_buffer(buffer), expected);
  const std::array<std::byte, 2> two{std::byte{0xAB}, std::byte{0xCD}};
  queue.write_buffer(buffer, 10, two);
  expected[10] = two[0];
  expected[11] = two[1];
  EXPECT_EQ(queue.read_buffer(buffer), expected);

  device.push_error_scope();
  auto too_big =
      device.create_buffer_filled({"too_big", device.limits().max_buffer_size + 1, BufferUsage::kVertex},
                                  [&](std::span<std::byte>) { ++fills; });
  EXPECT_FALSE(too_big);
  EXPECT_EQ(fills, 1);
  EXPECT_TRUE(device.pop_error_scope().has_value());
}

// The shared frames' read-back: every 8-bit four-channel format comes back as B G R A, top row
// first, also across the bands it is read in and in a band whose length is no whole number of
// four-pixel groups; a short buffer is refused untouched.
TEST_F(GpuLayer, BgraReadBackOfEveryFourChannelFormat) {
  constexpr std::uint32_t w = 13, h = 6000;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 31 + i / 4093);
  std::vector<std::uint8_t> bgra = rgba;
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  for (const TextureFormat f : {TextureFormat::Rgba8Unorm, TextureFormat::Rgba8UnormSrgb,
                                TextureFormat::Bgra8Unorm, TextureFormat::Bgra8UnormSrgb}) {
    const bool bgra_order = f == TextureFormat::Bgra8Unorm || f == TextureFormat::Bgra8UnormSrgb;
    auto tex =
        device.create_texture({"readback", {w, h}, 1, 1, f, TextureUsage::kCopyDst | TextureUsage::kCopySrc});
    ASSERT_TRUE(queue.write_texture(tex, std::as_bytes(std::span(bgra_order ? bgra : rgba)), 0, 0, {w, h}));
    std::vector<std::uint8_t> out(bgra.size() + 4, 0xee);
    ASSERT_TRUE(queue.read_texture_bgra_into(tex, out)) << format_name(f);
    const auto [expected, got] = std::mismatch(bgra.begin(), bgra.end(), out.begin());
    EXPECT_EQ(expected, bgra.end()) << format_name(f) << ": first difference at byte "
                                    << (expected - bgra.begin());
    EXPECT_EQ(out[bgra.size()], 0xee) << "written past the frame";

    std::vector<std::uint8_t> short_out(bgra.size() - 1, 0xee);
    EXPECT_FALSE(queue.read_texture_bgra_into(tex, short_out));
    EXPECT_TRUE(std::all_of(short_out.begin(), short_out.end(), [](std::uint8_t b) { return b == 0xee; }));
  }
}

TEST_F(GpuLayer, LabelsReachOpenGlAndErrorsReachTheScope) {
  auto buffer = device.create_buffer({"tp_uniforms_0", 112, BufferUsage::kUniform | BufferUsage::kCopyDst});
  EXPECT_EQ(gl_buffer_label(buffer), "tp_uniforms_0");
  EXPECT_EQ(buffer.size(), 112u);
  auto tex = target(TextureFormat::Rgba8Unorm, 2, 2);
  EXPECT_EQ(gl_texture_label(tex), "target");

  device.push_error_scope();
  std::array<std::byte, 16> data{};
  queue.write_buffer(buffer, 100, data);  // 100 + 16 > 112
  auto error = device.pop_error_scope();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("tp_uniforms_0"), std::string::npos);

  device.push_error_scope();
  auto broken =
      device.create_render_pipeline({"broken", device.create_pipeline_layout({"pll", {}}),
                                     device.create_shader_module({"broken", "void vs_main() { nope; }"})});
  EXPECT_FALSE(broken);
  error = device.pop_error_scope();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("broken"), std::string::npos) << *error;
  EXPECT_FALSE(device.pop_error_scope() == std::nullopt);  // no scope left open: reported as such
}

TEST_F(GpuLayer, PassJournalNamesPassesAndCountsDraws) {
  auto tex = target(TextureFormat::Rgba8Unorm, 2, 2);
  auto pipeline = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::None);
  auto group = color_group({1, 1, 1, 1});
  auto vb = vertices(top_left_triangle());
  device.take_pass_journal();
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass =
        encoder.begin_render_pass({"first", {{TextureView(tex), Color{}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.set_vertex_buffer(0, vb);
    pass.draw(3);
    pass.draw(3);
  }
  {
    auto pass = encoder.begin_render_pass(
        {"second", {{TextureView(tex), std::nullopt, StoreOp::Store}}, std::nullopt});
  }
  const auto journal = device.take_pass_journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].label, "first");
  EXPECT_EQ(journal[0].draws, 2u);
  EXPECT_EQ(journal[1].label, "second");
  EXPECT_TRUE(device.take_pass_journal().empty());
}

// A picture texture made and filled on the uploader thread, read back on the device's thread.
void expect_uploader_round_trip(Device& device) {
  auto uploader = TextureUploader::create(device);
  ASSERT_TRUE(uploader.has_value()) << uploader.error();
  std::vector<std::uint8_t> pixels(3 * 2 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37 + 5);
  auto made = (*uploader)->make_texture(sampled("picture", {3, 2}, TextureFormat::Rgba8UnormSrgb)).get();
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE((*uploader)->write_texture(*made, std::as_bytes(std::span(pixels))).has_value());
  ASSERT_TRUE(device.make_current());
  EXPECT_EQ(device.queue().read_texture(*made), pixels);
  EXPECT_EQ(made->size(), (Extent2d{3, 2}));
}

TEST_F(GpuLayer, UploaderThreadFillsTexturesTheDeviceReads) { expect_uploader_round_trip(device); }

TEST_F(GpuLayer, UploaderRefusesWhatTheDeviceWouldAndStopsCleanly) {
  auto uploader = TextureUploader::create(device);
  ASSERT_TRUE(uploader.has_value()) << uploader.error();
  const auto side = device.limits().max_texture_dimension_2d + 1;
  auto too_large = (*uploader)->make_texture(sampled("huge", {side, 1}, TextureFormat::Rgba8Unorm));
  auto made = too_large.get();
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().find("is outside 1 .."), std::string::npos) << made.error();
  // A short buffer is refused on the uploader thread as on the device's.
  auto small = (*uploader)->make_texture(sampled("small", {2, 2}, TextureFormat::Rgba8Unorm)).get();
  ASSERT_TRUE(small.has_value()) << small.error();
  std::vector<std::byte> short_data(15);
  EXPECT_FALSE((*uploader)->write_texture(*small, short_data).has_value());
  // Requests after the uploader is gone are not possible; those in flight are answered.
  auto pending = (*uploader)->make_texture(sampled("late", {1, 1}, TextureFormat::Rgba8Unorm));
  uploader->reset();
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// A texture whose last handle goes on a thread with no context of the device's group is not
// deleted there (that would take the device's context away from its thread) but by the device's
// context when it is next made current.
TEST_F(GpuLayer, TextureDroppedOnAThreadWithoutContextIsDeletedByItsDevice) {
  auto image = device.create_texture(sampled("image", {2, 2}, TextureFormat::Rgba8Unorm));
  ASSERT_TRUE(image);
  const GLuint name = image.gl_name();
  std::thread([texture = std::move(image)]() mutable { texture = {}; }).join();
  EXPECT_EQ(glIsTexture(name), GL_TRUE);
  ASSERT_TRUE(device.make_current());
  EXPECT_EQ(glIsTexture(name), GL_FALSE);
  // The device still draws and reads on its own thread.
  auto tex = target(TextureFormat::Rgba8Unorm, 2, 2);
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass = encoder.begin_render_pass(
        {"p", {{TextureView(tex), Color{0, 1, 0, 1}, StoreOp::Store}}, std::nullopt});
  }
  EXPECT_EQ(pixel(queue.read_texture(tex), 2, 1, 1), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
}

// A hidden 16 x 16 window whose surface draws into the back buffer (needs a display).
class WindowBackBuffer : public GpuLayer {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
      GTEST_SKIP() << "no display";
    if (SDL_Init(SDL_INIT_VIDEO) != 0) GTEST_SKIP() << "no SDL video: " << SDL_GetError();
    // Software rasterisers draw into the back buffer only when asked to.
    ASSERT_TRUE(platform::set_env("OSTREL_DIRECT_PRESENT", "1").has_value());
    prepare_window_gl_attributes();
    window = SDL_CreateWindow("back buffer test", 0, 0, 16, 16, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window == nullptr) GTEST_SKIP() << "no OpenGL window: " << SDL_GetError();
    auto made = Surface::create_for_window(window);
    ASSERT_TRUE(made.has_value()) << made.error();
    surface = std::move(*made);
    auto created = Device::create(surface.context(), "test");
    ASSERT_TRUE(created.has_value()) << created.error();
    device = *created;
    queue = device.queue();
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    SurfaceConfiguration config;
    config.width = static_cast<std::uint32_t>(w);
    config.height = static_cast<std::uint32_t>(h);
    surface.configure(device, config);
    if (!surface.draws_into_back_buffer())
      GTEST_SKIP() << "this display offers no sRGB-capable back buffer for the window";
    back = surface.get_current_texture().texture;
    ASSERT_TRUE(back.is_window_back_buffer());
    ASSERT_EQ(back.size(), (Extent2d{16, 16}));
  }
  void TearDown() override {
    back = {};
    surface = {};
    queue = {};
    device = {};
    if (window != nullptr) SDL_DestroyWindow(window);
    SDL_Quit();
    platform::unset_env("OSTREL_DIRECT_PRESENT");
  }
  SDL_Window* window = nullptr;
  Surface surface;
  Texture back;
};

// Clip +y, front faces, viewports, scissors and the sRGB encoding are what they are on a
// texture target, and read-back returns the top row first: the window shows what a texture
// frame would.
TEST_F(WindowBackBuffer, KeepsTheTextureTargetConventions) {
  auto pipeline = flat_pipeline(TextureFormat::Rgba8UnormSrgb, CullMode::Back);
  auto red = color_group({1, 0, 0, 1});
  auto green = color_group({0, 1, 0, 1});
  auto corner = vertices(top_left_triangle());
  auto full = vertices({{{-1, -1, 0.5f}, {0, 0}}, {{3, -1, 0.5f}, {0, 0}}, {{-1, 3, 0.5f}, {0, 0}}});
  auto encoder = device.create_command_encoder("enc");
  {
    auto pass = encoder.begin_render_pass(
        {"p", {{TextureView(back), Color{0, 0, 1, 1}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, red);
    pass.set_vertex_buffer(0, corner);
    pass.draw(3);
    // A strip in the top right, drawn through its viewport and scissor.
    pass.set_viewport(8, 0, 8, 4, 0, 1);
    pass.set_scissor_rect(8, 0, 8, 4);
    pass.set_bind_group(0, green);
    pass.set_vertex_buffer(0, full);
    pass.draw(3);
  }
  queue.submit(std::move(encoder));
  auto px = queue.read_texture(back);
  ASSERT_EQ(px.size(), 16u * 16u * 4u);
  EXPECT_EQ(pixel(px, 16, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));  // not culled, at the top
  EXPECT_EQ(pixel(px, 16, 15, 15), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(px, 16, 12, 1), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));  // inside the strip
  EXPECT_EQ(pixel(px, 16, 12, 8)[1], 0);                                           // below it
  EXPECT_EQ(pixel(px, 16, 3, 12)[1], 0);

  // A texture target drawn after it still has its own origin (the clip control is restored).
  auto tex = target(TextureFormat::Rgba8Unorm, 8, 8);
  auto flat = flat_pipeline(TextureFormat::Rgba8Unorm, CullMode::Back);
  auto red_again = color_group({1, 0, 0, 1});
  auto encoder2 = device.create_command_encoder("enc");
  {
    auto pass = encoder2.begin_render_pass(
        {"p", {{TextureView(tex), Color{0, 0, 1, 1}, StoreOp::Store}}, std::nullopt});
    pass.set_pipeline(flat);
    pass.set_bind_group(0, red_again);
    pass.set_vertex_buffer(0, corner);
    pass.draw(3);
  }
  EXPECT_EQ(pixel(queue.read_texture(tex), 8, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));

  // Linear 0.5 is written as sRGB 188, as into an sRGB texture.
  auto encoder3 = device.create_command_encoder("enc");
  {
    auto pass = encoder3.begin_render_pass(
        {"p", {{TextureView(back), Color{0.5, 0, 1, 1}, StoreOp::Store}}, std::nullopt});
  }
  px = queue.read_texture(back);
  EXPECT_NEAR(px[0], 188, 1);
  EXPECT_EQ(px[2], 255);
  surface.present();
}

TEST_F(WindowBackBuffer, TakesNoUploadsAndAFrameReadAsATextureIsOneOfItsOwn) {
  std::vector<std::byte> bytes(16 * 16 * 4);
  auto refused = queue.write_texture(back, bytes, 0, 0, {16, 16});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("back buffer"), std::string::npos) << refused.error();

  // Asked to be sampled, the frame is an ordinary texture copied in on present.
  auto config = *surface.configuration();
  config.usage |= TextureUsage::kTextureBinding;
  surface.configure(device, config);
  EXPECT_FALSE(surface.draws_into_back_buffer());
  const auto frame = surface.get_current_texture();
  ASSERT_TRUE(frame.texture);
  EXPECT_FALSE(frame.texture.is_window_back_buffer());
  EXPECT_NE(frame.texture.gl_name(), 0u);
  surface.present();
}

// The window's own (GLX) context shares with a context that has no drawable.
TEST_F(WindowBackBuffer, UploaderThreadFillsTexturesTheWindowDeviceReads) {
  expect_uploader_round_trip(device);
}

TEST(GpuAdapterName, SoftwareRasterisersAreRecognised) {
  EXPECT_TRUE(is_software_adapter_name("llvmpipe (LLVM 15.0.6, 256 bits)"));
  EXPECT_TRUE(is_software_adapter_name("softpipe"));
  EXPECT_FALSE(is_software_adapter_name("AMD Radeon RX 6800 (radeonsi, navi21)"));
}

}  // namespace
}  // namespace ostrel::gpu
