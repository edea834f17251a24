// The object pass's mesh cache: each imported model's lists copied into its vertex and index
// buffers in one pass each (the indices' largest value and the positions' bounds found on the
// way), and its materials' textures and bind groups.
#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "renderer/passes/objects.h"
#include "util/log.h"

namespace ostrel::renderer {

namespace ma = model_asset;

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

}  // namespace

gpu::Buffer planar_vertex_buffer(gpu::Device& device, std::string label,
                                 const std::vector<ma::Vec3>& positions, const std::vector<ma::Vec3>& normals,
                                 const std::vector<std::array<float, 2>>& uvs,
                                 const std::vector<std::array<float, 4>>& tangents,
                                 std::pair<Vec3, Vec3>* bounds) {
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

}  // namespace ostrel::renderer
