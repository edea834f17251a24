// The object pass. Sections: transforms and the built-in cube, the pipeline and its slots,
// materials and the mesh cache, the per-frame draw.
#include "renderer/passes/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/log.h"

namespace ostrel::renderer {

namespace ma = model_asset;

// ---- Transforms and the built-in cube ----------------------------------------------------------

namespace {

using Quat = std::array<float, 4>;  // x, y, z, w

Quat quat_multiply(const Quat& p, const Quat& q) {
  return {p[3] * q[0] + q[3] * p[0] + (p[1] * q[2] - p[2] * q[1]),
          p[3] * q[1] + q[3] * p[1] + (p[2] * q[0] - p[0] * q[2]),
          p[3] * q[2] + q[3] * p[2] + (p[0] * q[1] - p[1] * q[0]),
          p[3] * q[3] - (p[0] * q[0] + p[1] * q[1] + p[2] * q[2])};
}

Quat axis_quat(int axis, float degrees) {
  const float half = degrees * kDegreesToRadians * 0.5f;
  Quat q{0.0f, 0.0f, 0.0f, std::cos(half)};
  q[static_cast<std::size_t>(axis)] = std::sin(half);
  return q;
}

}  // namespace

Mat4 translation(const Vec3& t) { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, t[0], t[1], t[2], 1}; }

Mat4 object_model_matrix(const ma::ObjectTransform& t) {
  const auto& r = t.rotation_degrees;
  const Quat q = quat_multiply(quat_multiply(axis_quat(1, r[0]), axis_quat(0, r[1])), axis_quat(2, r[2]));
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float s = t.scale;
  // Columns of R, each scaled; the translation in the last column.
  return {(1 - 2 * (y * y + z * z)) * s,
          (2 * (x * y + w * z)) * s,
          (2 * (x * z - w * y)) * s,
          0,
          (2 * (x * y - w * z)) * s,
          (1 - 2 * (x * x + z * z)) * s,
          (2 * (y * z + w * x)) * s,
          0,
          (2 * (x * z + w * y)) * s,
          (2 * (y * z - w * x)) * s,
          (1 - 2 * (x * x + y * y)) * s,
          0,
          t.position_m[0],
          t.position_m[1],
          t.position_m[2],
          1};
}

std::array<float, 4> object_material_vector(const ma::ModelMaterial& m) {
  const float mode = m.alpha_mode == ma::AlphaMode::Opaque ? 0.0f
                     : m.alpha_mode == ma::AlphaMode::Mask ? 1.0f
                                                           : 2.0f;
  return {m.metallic_factor, m.roughness_factor, mode, m.double_sided ? -m.alpha_cutoff : m.alpha_cutoff};
}

std::array<ObjectVertex, 8> builtin_cube_vertices() {
  std::array<ObjectVertex, 8> v{};
  for (int i = 0; i < 8; ++i) {
    const float x = (i == 1 || i == 2 || i == 5 || i == 6) ? 0.5f : -0.5f;
    const float y = (i == 2 || i == 3 || i == 6 || i == 7) ? 0.5f : -0.5f;
    const float z = i >= 4 ? 0.5f : -0.5f;
    v[static_cast<std::size_t>(i)] = {
        {x, y, z}, {x * 2.0f, y * 2.0f, z * 2.0f}, {x + 0.5f, y + 0.5f}, {1.0f, 0.0f, 0.0f, 1.0f}};
  }
  return v;
}

std::array<std::uint64_t, 4> object_attribute_offsets(std::uint64_t vertex_count) {
  std::array<std::uint64_t, 4> at{};
  for (std::size_t k = 1; k < at.size(); ++k) at[k] = at[k - 1] + kObjectAttributeBytes[k - 1] * vertex_count;
  return at;
}

namespace {

// The largest of `count` indices while they are copied to `to`: one pass over the list, which the
// upload reads only once. Four lanes at a time where SSE2 is there (the unsigned maximum through
// the signed compare, the sign bit flipped), four running maxima otherwise.
std::uint32_t copy_indices_with_max(std::byte* to, const std::uint32_t* from, std::size_t count) {
  std::size_t k = 0;
  std::uint32_t largest = 0;
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
  __m128i m0 = flip, m1 = flip;  // 0 with its sign bit flipped
  const auto lane_max = [&](__m128i m, __m128i v) {
    const __m128i f = _mm_xor_si128(v, flip);
    const __m128i greater = _mm_cmpgt_epi32(f, m);
    return _mm_or_si128(_mm_and_si128(greater, f), _mm_andnot_si128(greater, m));
  };
  for (; k + 8 <= count; k += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k * 4), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k * 4 + 16), b);
    m0 = lane_max(m0, a);
    m1 = lane_max(m1, b);
  }
  alignas(16) std::uint32_t lanes[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(m0, flip));
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), _mm_xor_si128(m1, flip));
  for (const std::uint32_t v : lanes) largest = std::max(largest, v);
#else
  std::uint32_t m[4] = {0, 0, 0, 0};
  for (; k + 4 <= count; k += 4)
    for (std::size_t j = 0; j < 4; ++j) m[j] = std::max(m[j], from[k + j]);
  largest = std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
  if (k > 0) std::memcpy(to, from, k * 4);
#endif
  if (count > k) std::memcpy(to + k * 4, from + k, (count - k) * 4);
  for (; k < count; ++k) largest = std::max(largest, from[k]);
  return largest;
}

// Copies the positions to `to` and gives their bounds, in one pass over the list. A coordinate
// that is not a number never enters the bounds (as with std::min and std::max, the earlier value
// stays); the first position starts them.
std::pair<Vec3, Vec3> copy_positions_with_bounds(std::byte* to, const std::vector<ma::Vec3>& positions) {
  const std::size_t n = positions.size();
  if (n == 0) return {};
  const float* from = positions.front().data();
  Vec3 lo = positions.front(), hi = lo;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four positions are three loads: x y z x, y z x y, z x y z.
  const __m128 a0 = _mm_setr_ps(lo[0], lo[1], lo[2], lo[0]);
  const __m128 b0 = _mm_setr_ps(lo[1], lo[2], lo[0], lo[1]);
  const __m128 c0 = _mm_setr_ps(lo[2], lo[0], lo[1], lo[2]);
  __m128 la = a0, lb = b0, lc = c0, ha = a0, hb = b0, hc = c0;
  auto* out = reinterpret_cast<float*>(to);
  for (; i + 4 <= n; i += 4) {
    const float* p = from + i * 3;
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8);
    _mm_storeu_ps(out + i * 3, a);
    _mm_storeu_ps(out + i * 3 + 4, b);
    _mm_storeu_ps(out + i * 3 + 8, c);
    // The new value first: an unordered compare gives the second operand, the running one.
    la = _mm_min_ps(a, la);
    lb = _mm_min_ps(b, lb);
    lc = _mm_min_ps(c, lc);
    ha = _mm_max_ps(a, ha);
    hb = _mm_max_ps(b, hb);
    hc = _mm_max_ps(c, hc);
  }
  float l[12], h[12];
  _mm_storeu_ps(l, la);
  _mm_storeu_ps(l + 4, lb);
  _mm_storeu_ps(l + 8, lc);
  _mm_storeu_ps(h, ha);
  _mm_storeu_ps(h + 4, hb);
  _mm_storeu_ps(h + 8, hc);
  for (int k = 0; k < 12; ++k) {
    lo[static_cast<std::size_t>(k % 3)] = std::min(lo[static_cast<std::size_t>(k % 3)], l[k]);
    hi[static_cast<std::size_t>(k % 3)] = std::max(hi[static_cast<std::size_t>(k % 3)], h[k]);
  }
#endif
  if (n > i) std::memcpy(to + i * sizeof(ma::Vec3), from + i * 3, (n - i) * sizeof(ma::Vec3));
  for (; i < n; ++i)
    for (std::size_t c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], positions[i][c]);
      hi[c] = std::max(hi[c], positions[i][c]);
    }
  return {lo, hi};
}

// One attribute list into its place in a vertex buffer: what the list holds copied in one go,
// `fallback` for the vertices past its end.
template <std::size_t K>
void put_attribute(std::byte* at, const std::vector<std::array<float, K>>& list, std::size_t n,
                   const std::array<float, K>& fallback) {
  const std::size_t have = std::min(list.size(), n);
  if (have > 0) std::memcpy(at, list.data(), have * sizeof(fallback));
  for (std::size_t i = have; i < n; ++i)
    std::memcpy(at + i * sizeof(fallback), fallback.data(), sizeof(fallback));
}

// The vertex buffer of the four lists (ordered as the slots), one vertex per position; shorter
// lists give their defaults. Reads each list once, and gives the positions' bounds on the way.
gpu::Buffer planar_vertex_buffer(gpu::Device& device, std::string label,
                                 const std::vector<ma::Vec3>& positions, const std::vector<ma::Vec3>& normals,
                                 const std::vector<std::array<float, 2>>& uvs,
                                 const std::vector<std::array<float, 4>>& tangents,
                                 std::pair<Vec3, Vec3>* bounds = nullptr) {
  const std::size_t n = positions.size();
  const auto offsets = object_attribute_offsets(n);
  return device.create_buffer_filled(
      {std::move(label), n * sizeof(ObjectVertex), gpu::BufferUsage::kVertex}, [&](std::span<std::byte> out) {
        const auto box = copy_positions_with_bounds(out.data() + offsets[0], positions);
        if (bounds) *bounds = box;
        put_attribute(out.data() + offsets[1], normals, n, {0.0f, 1.0f, 0.0f});
        put_attribute(out.data() + offsets[2], uvs, n, {0.0f, 0.0f});
        put_attribute(out.data() + offsets[3], tangents, n, {1.0f, 0.0f, 0.0f, 1.0f});
      });
}

void bind_vertices(gpu::RenderPass& pass, const gpu::Buffer& buffer, std::uint32_t vertex_count) {
  const auto offsets = object_attribute_offsets(vertex_count);
  for (std::uint32_t slot = 0; slot < offsets.size(); ++slot)
    pass.set_vertex_buffer(slot, buffer, offsets[slot]);
}

}  // namespace

std::array<std::uint16_t, 36> builtin_cube_indices() {
  return {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
          3, 6, 2, 3, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3};
}

bool material_is_plain(const ma::ModelMaterial& m) {
  return !m.base_color_texture && !m.normal_texture && !m.metallic_roughness_texture &&
         m.alpha_mode != ma::AlphaMode::Mask;
}

bool box_outside_clip(const Mat4& mvp, const Vec3& lo, const Vec3& hi) {
  // Bits per plane: left, right, bottom, top, near, far; a plane all eight corners are beyond.
  unsigned all = 0x3f;
  for (int i = 0; i < 8; ++i) {
    const auto c = mat4_transform(
        mvp, {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2], 1.0f});
    unsigned out = 0;
    if (c[0] < -c[3]) out |= 1;
    if (c[0] > c[3]) out |= 2;
    if (c[1] < -c[3]) out |= 4;
    if (c[1] > c[3]) out |= 8;
    if (c[2] < 0.0f) out |= 16;
    if (c[2] > c[3]) out |= 32;
    all &= out;
    if (all == 0) return false;
  }
  return true;
}

std::optional<std::array<float, 4>> box_ndc_reach(const Mat4& mvp, const Vec3& lo, const Vec3& hi) {
  std::array<float, 4> r{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest()};
  for (int i = 0; i < 8; ++i) {
    const auto c = mat4_transform(
        mvp, {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1], (i & 4) ? hi[2] : lo[2], 1.0f});
    if (!(c[3] > 1e-6f)) return std::nullopt;
    const float x = c[0] / c[3], y = c[1] / c[3];
    r = {std::min(r[0], x), std::min(r[1], y), std::max(r[2], x), std::max(r[3], y)};
  }
  return r;
}

// ---- The pipeline and its slots ----------------------------------------------------------------

gpu::RenderPipeline object_pipeline(gpu::Device& device, std::string label, const gpu::PipelineLayout& layout,
                                    const gpu::ShaderModule& module, gpu::TextureFormat format,
                                    gpu::BlendState blend) {
  gpu::RenderPipelineDescriptor d;
  d.label = std::move(label);
  d.layout = layout;
  d.module = module;
  d.vertex_buffers = {{12, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x3, 0, 0}}},
                      {12, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x3, 0, 1}}},
                      {8, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x2, 0, 2}}},
                      {16, gpu::VertexStepMode::Vertex, {{gpu::VertexFormat::Float32x4, 0, 3}}}};
  d.topology = gpu::PrimitiveTopology::TriangleList;
  d.front_face = gpu::FrontFace::Ccw;
  d.cull_mode = gpu::CullMode::None;
  d.depth_stencil = gpu::DepthStencilState{gpu::TextureFormat::Depth24Plus, true, gpu::CompareFunction::Less};
  d.targets = {{format, blend, gpu::ColorWrites::kAll}};
  return device.create_render_pipeline(d);
}

expected<ObjectPass, std::string> ObjectPass::create(gpu::Device& device, gpu::Queue& queue,
                                                     gpu::TextureFormat format,
                                                     std::string_view label_suffix) {
  auto text = shader_text("object_mesh.glsl");
  if (!text) return unexpected(std::move(text.error()));
  ObjectPass p;
  p.label_suffix_ = label_suffix;
  const auto label = [&](std::string_view base) { return std::string(base) + p.label_suffix_; };
  const auto shader = device.create_shader_module({label("object_mesh"), *text});
  const auto plain_shader =
      device.create_shader_module({label("object_mesh_plain"), "#define OBJECT_PLAIN 1\n" + *text});
  const auto vf = gpu::ShaderStage::kVertex | gpu::ShaderStage::kFragment;
  const auto fragment = gpu::ShaderStage::kFragment;
  p.bind_group_layout = device.create_bind_group_layout(
      {label("object_mesh_bgl"), {{0, vf, gpu::BindingType::UniformBuffer, false, std::nullopt, true}}});
  p.material_bind_group_layout = device.create_bind_group_layout(
      {label("object_mesh_material_bgl"),
       {{0, fragment, gpu::BindingType::Texture, false, std::nullopt, true},
        {1, fragment, gpu::BindingType::Texture, false, std::nullopt, true},
        {2, fragment, gpu::BindingType::Texture, false, std::nullopt, true},
        {3, fragment, gpu::BindingType::Sampler, false, std::nullopt, true}}});
  p.pipeline_layout = device.create_pipeline_layout(
      {label("object_mesh_pll"), {p.bind_group_layout, p.material_bind_group_layout}});
  const auto blended = gpu::BlendState::alpha_blending(), opaque = gpu::BlendState::replace();
  p.pipeline = object_pipeline(device, label("object_mesh"), p.pipeline_layout, shader, format, blended);
  p.plain_pipeline =
      object_pipeline(device, label("object_mesh_plain"), p.pipeline_layout, plain_shader, format, blended);
  p.opaque_plain_pipeline = object_pipeline(device, label("object_mesh_plain_opaque"), p.pipeline_layout,
                                            plain_shader, format, opaque);
  p.opaque_pipeline =
      object_pipeline(device, label("object_mesh_opaque"), p.pipeline_layout, shader, format, opaque);

  const auto indices = builtin_cube_indices();
  {
    std::vector<ma::Vec3> positions, normals;
    std::vector<std::array<float, 2>> uvs;
    std::vector<std::array<float, 4>> tangents;
    for (const ObjectVertex& v : builtin_cube_vertices()) {
      positions.push_back({v.position[0], v.position[1], v.position[2]});
      normals.push_back({v.normal[0], v.normal[1], v.normal[2]});
      uvs.push_back({v.uv[0], v.uv[1]});
      tangents.push_back({v.tangent[0], v.tangent[1], v.tangent[2], v.tangent[3]});
    }
    p.cube_vertex_buffer =
        planar_vertex_buffer(device, label("object_cube_vertices"), positions, normals, uvs, tangents);
  }
  p.cube_index_buffer =
      device.create_buffer_init({label("object_cube_indices"), sizeof(indices), gpu::BufferUsage::kIndex},
                                std::as_bytes(std::span(indices)));
  p.cube_index_count = static_cast<std::uint32_t>(indices.size());

  gpu::SamplerDescriptor sampler = linear_sampler("object_material_sampler", gpu::AddressMode::Repeat,
                                                  gpu::AddressMode::Repeat, gpu::AddressMode::ClampToEdge);
  p.material_sampler = device.create_sampler(sampler);
  p.default_material_bind_group = p.material_bind_group(device, queue, ma::ModelMaterial{});
  return p;
}

void ObjectPass::set_up_surfaces(gpu::Device& device, const profile::RoomProfile& profile) {
  const std::size_t slots = count_enabled(profile) * kObjectSlotsPerSurface;
  if (surfaces_built_ && slots == uniform_buffers.size()) return;
  const std::string suffix = surfaces_built_ ? std::string() : label_suffix_;
  uniform_buffers.clear();
  bind_groups.clear();
  for (std::size_t s = 0; s < slots; ++s) {
    uniform_buffers.push_back(
        uniform_buffer(device, fmt::format("object_mesh_uniforms_{}{}", s, suffix), kObjectUniformSize));
    bind_groups.push_back(
        uniform_bind_group(device, "object_mesh_bg" + suffix, bind_group_layout, uniform_buffers.back()));
  }
  surfaces_built_ = true;
  ++serial_;
}

// ---- Materials and the mesh cache -------------------------------------------------------------

gpu::Texture ObjectPass::material_texture(gpu::Device& device, gpu::Queue& queue, std::string label,
                                          const ma::MaterialTexture& texture, bool srgb) {
  const std::uint32_t w = std::max<std::uint32_t>(texture.width, 1);
  const std::uint32_t h = std::max<std::uint32_t>(texture.height, 1);
  const bool sized = texture.rgba.size() == std::uint64_t{w} * h * 4;
  // A texture over the device's limit is scaled down (nearest texel, aspect kept) to fit.
  const std::uint32_t limit = device.limits().max_texture_dimension_2d;
  std::uint32_t tw = w;
  std::uint32_t th = h;
  if (w > limit || h > limit) {
    const double f = static_cast<double>(limit) / std::max(w, h);
    tw = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(w * f), 1, limit);
    th = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(h * f), 1, limit);
    log::warn(kLogTarget, "Material texture {}x{} exceeds the GPU limit of {}; scaled down to {}x{}", w, h,
              limit, tw, th);
  }
  std::vector<std::uint8_t> pixels;
  std::span<const std::uint8_t> bytes = texture.rgba;
  if (!sized) {
    // Bytes that do not match the size: an opaque white texture of that size.
    pixels.assign(std::size_t{tw} * th * 4, 255);
    bytes = pixels;
  } else if (tw != w || th != h) {
    pixels.resize(std::size_t{tw} * th * 4);
    for (std::uint32_t y = 0; y < th; ++y) {
      const std::size_t sy = std::min<std::size_t>(std::size_t{y} * h / th, h - 1);
      for (std::uint32_t x = 0; x < tw; ++x) {
        const std::size_t sx = std::min<std::size_t>(std::size_t{x} * w / tw, w - 1);
        std::copy_n(texture.rgba.data() + (sy * w + sx) * 4, 4,
                    pixels.data() + (std::size_t{y} * tw + x) * 4);
      }
    }
    bytes = pixels;
  }
  gpu::TextureDescriptor d;
  d.label = std::move(label);
  d.size = {tw, th};
  d.format = srgb ? gpu::TextureFormat::Rgba8UnormSrgb : gpu::TextureFormat::Rgba8Unorm;
  d.usage = gpu::TextureUsage::kTextureBinding | gpu::TextureUsage::kCopyDst;
  auto made = device.create_texture(d);
  if (made) (void)queue.write_texture(made, std::as_bytes(bytes), 0, 0, {tw, th});
  return made;
}

gpu::BindGroup ObjectPass::material_bind_group(gpu::Device& device, gpu::Queue& queue,
                                               const ma::ModelMaterial& m) {
  // The factors travel in the uniforms: every material without textures binds the same 1 x 1
  // defaults, made once.
  if (default_material_bind_group && !m.base_color_texture && !m.normal_texture &&
      !m.metallic_roughness_texture)
    return default_material_bind_group;
  const auto texture_or = [&](const std::optional<ma::MaterialTexture>& t, const char* label,
                              const char* default_label, std::array<std::uint8_t, 4> texel, bool srgb) {
    if (t) return material_texture(device, queue, label, *t, srgb);
    return material_texture(device, queue, default_label, {{texel.begin(), texel.end()}, 1, 1}, srgb);
  };
  const auto base = texture_or(m.base_color_texture, "object_base_color", "object_base_default",
                               {255, 255, 255, 255}, true);
  const auto normal =
      texture_or(m.normal_texture, "object_normal", "object_normal_default", {128, 128, 255, 255}, false);
  const auto mr = texture_or(m.metallic_roughness_texture, "object_metallic_roughness", "object_mr_default",
                             {0, 255, 255, 255}, false);
  return device.create_bind_group({"object_material_bg",
                                   material_bind_group_layout,
                                   {{0, gpu::TextureView(base)},
                                    {1, gpu::TextureView(normal)},
                                    {2, gpu::TextureView(mr)},
                                    {3, material_sampler}}});
}

void ObjectPass::upload_mesh(gpu::Device& device, gpu::Queue& queue, const ma::ImportedModel& model) {
  if (mesh_cache_.contains(model.id) || refused_models_.contains(model.id)) return;
  const std::size_t n = model.positions.size();
  const auto refuse = [&](bool past) {
    refused_models_.insert(model.id);
    log::warn(kLogTarget, "Model {} is drawn as the cube: {} vertices, {} indices{}", model.id.to_string(),
              model.positions.size(), model.indices.size(), past ? " (indices past the vertices)" : "");
  };
  if (n == 0 || model.indices.empty() || model.indices.size() > std::numeric_limits<std::uint32_t>::max())
    return refuse(false);
  // Each list is read once, as it is copied: the indices give their largest value on the way,
  // the positions their bounds.
  GpuMesh mesh;
  std::uint32_t largest = 0;
  mesh.index_buffer = device.create_buffer_filled(
      {"object_import_index_buf", model.indices.size() * sizeof(std::uint32_t), gpu::BufferUsage::kIndex},
      [&](std::span<std::byte> out) {
        largest = copy_indices_with_max(out.data(), model.indices.data(), model.indices.size());
      });
  if (largest >= n) return refuse(true);
  mesh.vertex_count = static_cast<std::uint32_t>(n);
  // The bounds serve culling only, so every vertex counts (a vertex no index uses can only make
  // them larger, never cull a visible object).
  std::pair<Vec3, Vec3> bounds;
  mesh.vertex_buffer = planar_vertex_buffer(device, "object_import_vertex_buf", model.positions,
                                            model.normals, model.uvs, model.tangents, &bounds);
  std::tie(mesh.bounds_min, mesh.bounds_max) = bounds;
  mesh.index_count = static_cast<std::uint32_t>(model.indices.size());
  for (const auto& range : model.material_ranges) {
    const std::uint64_t end = std::uint64_t{range.first_index} + range.index_count;
    if (range.index_count == 0 || range.first_index >= mesh.index_count || end > mesh.index_count) continue;
    // Ranges of one material (instances of one mesh, primitives sharing it) share its textures.
    const auto same = std::find_if(mesh.ranges.begin(), mesh.ranges.end(),
                                   [&](const GpuMaterialRange& r) { return r.material == range.material; });
    gpu::BindGroup group =
        same != mesh.ranges.end() ? same->bind_group : material_bind_group(device, queue, range.material);
    mesh.ranges.push_back(
        {ma::clone_model_material(range.material), std::move(group), range.first_index, range.index_count});
  }
  mesh.fallback_bind_group = material_bind_group(device, queue, model.material);
  mesh_cache_[model.id] = std::move(mesh);
}

void ObjectPass::sync(gpu::Device& device, gpu::Queue& queue, std::vector<ma::SceneObject> objects,
                      const ma::ImportedModel* environment) {
  std::set<Uuid> used;
  for (const auto& o : objects)
    if (o.model) {
      upload_mesh(device, queue, *o.model);
      used.insert(o.model->id);
    }
  if (environment != nullptr) {
    upload_mesh(device, queue, *environment);
    used.insert(environment->id);
  }
  std::erase_if(mesh_cache_, [&](const auto& entry) { return !used.contains(entry.first); });
  std::erase_if(refused_models_, [&](const Uuid& id) { return !used.contains(id); });
  objects_ = std::move(objects);
  ++serial_;
}

bool ObjectPass::any_visible() const {
  return std::any_of(objects_.begin(), objects_.end(), [](const ma::SceneObject& o) { return o.visible; });
}

// ---- The per-frame draw ------------------------------------------------------------------------

const gpu::BindGroup& ObjectPass::range_slot(gpu::Device& device, gpu::Queue& queue, std::size_t index,
                                             const ObjectUniforms& uniforms) {
  while (range_uniform_buffers_.size() <= index) {
    range_uniform_buffers_.push_back(uniform_buffer(
        device, fmt::format("object_range_uniforms_{}{}", range_uniform_buffers_.size(), label_suffix_),
        kObjectUniformSize));
    range_bind_groups_.push_back(uniform_bind_group(device, "object_range_bg" + label_suffix_,
                                                    bind_group_layout, range_uniform_buffers_.back()));
  }
  write_uniforms(queue, range_uniform_buffers_[index], uniforms);
  return range_bind_groups_[index];
}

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

ObjectUniforms ObjectPass::lit_uniforms(const LightParams& light) {
  return ObjectUniforms{
      {}, {}, {}, {}, {light[0], light[1], light[2], light[3]}, {light[4], light[5], light[6], light[7]}};
}

const gpu::RenderPipeline* ObjectPass::pipeline_for(bool plain, ma::AlphaMode mode) const {
  const bool blended = mode == ma::AlphaMode::Blend;
  if (plain) return blended ? &plain_pipeline : &opaque_plain_pipeline;
  return blended ? &pipeline : &opaque_pipeline;
}

std::array<float, 4> range_color(const std::array<float, 4>& color, const std::array<float, 4>& untinted,
                                 const std::array<float, 4>& range_factor) {
  std::array<float, 4> out{};
  for (std::size_t c = 0; c < 4; ++c) {
    float tint = 1.0f;
    if (color[c] != untinted[c]) tint = untinted[c] > 1e-6f ? color[c] / untinted[c] : color[c];
    out[c] = std::clamp(range_factor[c] * tint, 0.0f, 1.0f);
  }
  return out;
}

bool ObjectPass::plan_model_draws(
    const PassFrame& frame, ObjectUniforms u, const std::array<float, 4>& untinted,
    const ma::ImportedModel* model, const gpu::Buffer& buffer, const gpu::BindGroup& group,
    const std::function<const gpu::BindGroup&(const ObjectUniforms&)>& extra_slot,
    std::vector<ObjectDraw>& out) const {
  const auto cached = model ? mesh_cache_.find(model->id) : mesh_cache_.end();
  const GpuMesh* mesh = cached != mesh_cache_.end() ? &cached->second : nullptr;
  // A mesh wholly outside this surface's view is not drawn there.
  if (mesh ? box_outside_clip(u.mvp, mesh->bounds_min, mesh->bounds_max)
           : box_outside_clip(u.mvp, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}))
    return false;
  if (mesh && !mesh->ranges.empty()) {
    const std::array<float, 4> color = u.color;
    for (std::size_t k = 0; k < mesh->ranges.size(); ++k) {
      const auto& range = mesh->ranges[k];
      u.material = object_material_vector(range.material);
      u.color = range_color(color, untinted, range.material.base_color_factor);
      // The first range uses the given slot, every further one a slot of its own.
      const gpu::BindGroup* slot = &group;
      if (k == 0)
        write_uniforms(frame.queue, buffer, u);
      else
        slot = &extra_slot(u);
      out.push_back({slot, &range.bind_group, mesh,
                     pipeline_for(material_is_plain(range.material), range.material.alpha_mode),
                     range.first_index, range.index_count});
    }
    return true;
  }
  // A model's fallback material; the cube stands in for a model without a usable mesh (its
  // fallback material's factors with the default textures) and for the primitive.
  static const ma::ModelMaterial kCubeMaterial;
  const ma::ModelMaterial& material = model ? model->material : kCubeMaterial;
  u.material = object_material_vector(material);
  write_uniforms(frame.queue, buffer, u);
  if (mesh)
    out.push_back({&group, &mesh->fallback_bind_group, mesh,
                   pipeline_for(material_is_plain(material), material.alpha_mode), 0, mesh->index_count});
  else  // the default textures, whatever the model's material holds
    out.push_back({&group, &default_material_bind_group, nullptr,
                   pipeline_for(material.alpha_mode != ma::AlphaMode::Mask, material.alpha_mode), 0,
                   cube_index_count});
  return true;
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

void ObjectPass::draw(const PassFrame& frame, const LightParams& light, const Vec3& camera,
                      gpu::CommandEncoder& encoder, const gpu::TextureView& target) {
  if (!any_visible() || bind_groups.empty() || !target) return;
  if (frame.surfaces.empty()) return;
  const auto back_buffer = prepare_depth(frame, target);
  if (!back_buffer) return;
  const ObjectUniforms base = lit_uniforms(light);
  const Mat4 camera_offset = translation({-camera[0], -camera[1], -camera[2]});

  // Every draw of the frame first, with its uniforms written into a slot of its own; then the
  // passes. Writing a uniform buffer between draws of a pass can make the driver finish the
  // pass so far, so no buffer is written once the passes have begun.
  std::vector<SurfaceObjectDraws> planned;
  std::size_t range_index = 0;
  const auto extra_slot = [&](const ObjectUniforms& u) -> const gpu::BindGroup& {
    return range_slot(frame.device, frame.queue, range_index++, u);
  };
  const std::size_t surfaces_with_slots =
      std::min(uniform_buffers.size(), bind_groups.size()) / kObjectSlotsPerSurface;
  for (const auto& d : projectable_surfaces(frame, surfaces_with_slots)) {
    const Mat4 vp = mat4_multiply(d.mvp, camera_offset);
    SurfaceObjectDraws& out = planned.emplace_back(SurfaceObjectDraws{d.surface, {}});
    // The drawn objects' boxes on the surface.
    std::optional<std::vector<std::array<float, 4>>> reach(std::in_place);
    std::size_t j = 0;
    for (const auto& object : objects_) {
      if (!object.visible) continue;
      if (j == kObjectSlotsPerSurface) break;
      const std::size_t slot = d.index * kObjectSlotsPerSurface + j++;
      ObjectUniforms u = base;
      u.model = object_model_matrix(object.transform);
      u.mvp = mat4_multiply(vp, u.model);
      u.color = object.color;
      const auto& untinted = object.model ? object.model->material.base_color_factor : object.color;
      if (!plan_model_draws(frame, u, untinted, object.model.get(), uniform_buffers[slot], bind_groups[slot],
                            extra_slot, out.draws) ||
          !reach)
        continue;
      const GpuMesh* mesh = out.draws.back().mesh;
      const auto box = mesh ? box_ndc_reach(u.mvp, mesh->bounds_min, mesh->bounds_max)
                            : box_ndc_reach(u.mvp, {-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f});
      if (box)
        reach->push_back(*box);
      else
        reach.reset();
    }
    out.reach = std::move(reach);
  }
  record_surface_passes(frame, "object_mesh_surface", planned, *back_buffer, encoder, target);
}

}  // namespace ostrel::renderer
