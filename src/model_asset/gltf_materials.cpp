// The images and materials of a glTF document: images stay encoded through the load, their
// sizes are read from their headers and the decoded total checked before anything is decoded
// through the image area; each material's textures are converted from the decoded images.
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "image/image.h"
#include "model_asset/gltf_parts.h"
#include "model_asset/import_support.h"

namespace ostrel::model_asset::gltf {

// Step 2.5 and the image half of step 3: every image read, its decoded size from its header,
// the total checked, then each decoded to RGBA8.
ModelResult<std::vector<GltfImagePixels>> decode_images(const tinygltf::Model& model, LoadContext& ctx,
                                                        const std::string& shown) {
  const auto image_error = [&](std::string cause) {
    return unexpected(import_error(fmt::format("could not import images for {}", shown), std::move(cause)));
  };
  ctx.encoded.resize(std::max(ctx.encoded.size(), model.images.size()));
  struct Pending {
    std::span<const std::uint8_t> bytes;
    image::ImageFormat format;
  };
  std::vector<Pending> pending;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < model.images.size(); ++i) {
    if (!ctx.encoded[i]) {
      std::string why =
          ctx.refusals.empty() ? fmt::format("image {} could not be loaded", i) : ctx.refusals.back();
      return image_error(std::move(why));
    }
    const std::vector<std::uint8_t>& bytes = *ctx.encoded[i];
    const auto format = image::sniff_image_format(bytes);
    if (!format) return image_error(fmt::format("image {} is not in a known picture format", i));
    auto header = image::read_image_header(bytes, *format);
    if (!header) return image_error(fmt::format("image {}: {}", i, header.error()));
    total += std::uint64_t{header->width} * header->height * 4;
    if (total > kMaxDecodedImageBytes)
      return unexpected(import_error("decoded material images exceed 1024 MiB"));
    pending.push_back({bytes, *format});
  }
  std::vector<GltfImagePixels> out;
  out.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto decoded = image::decode_image(pending[i].bytes, pending[i].format);
    if (!decoded) return image_error(fmt::format("image {}: {}", i, decoded.error()));
    GltfImagePixels px;
    px.width = decoded->width;
    px.height = decoded->height;
    px.pixels.assign(decoded->rgba.begin(), decoded->rgba.end());
    out.push_back(std::move(px));
    ctx.encoded[i].reset();
  }
  return out;
}

namespace {

ModelMaterial gltf_default_material() {
  ModelMaterial m;
  m.metallic_factor = 1.0f;
  m.roughness_factor = 1.0f;
  return m;
}

std::optional<MaterialTexture> texture_of(const tinygltf::Model& model,
                                          const std::vector<GltfImagePixels>& images, int texture_index) {
  if (texture_index < 0 || static_cast<std::size_t>(texture_index) >= model.textures.size())
    return std::nullopt;
  const int source = model.textures[static_cast<std::size_t>(texture_index)].source;
  if (source < 0) return std::nullopt;
  return decode_material_texture(images, static_cast<std::size_t>(source));
}

}  // namespace

ModelMaterial primitive_material(const tinygltf::Model& model, const std::vector<GltfImagePixels>& images,
                                 int material_index) {
  if (material_index < 0 || static_cast<std::size_t>(material_index) >= model.materials.size())
    return gltf_default_material();
  const auto& src = model.materials[static_cast<std::size_t>(material_index)];
  ModelMaterial m;
  const auto& pbr = src.pbrMetallicRoughness;
  for (std::size_t i = 0; i < 4 && i < pbr.baseColorFactor.size(); ++i)
    m.base_color_factor[i] = static_cast<float>(pbr.baseColorFactor[i]);
  m.metallic_factor = static_cast<float>(pbr.metallicFactor);
  m.roughness_factor = static_cast<float>(pbr.roughnessFactor);
  m.double_sided = src.doubleSided;
  m.alpha_cutoff = static_cast<float>(src.alphaCutoff);
  m.alpha_mode = src.alphaMode == "MASK"    ? AlphaMode::Mask
                 : src.alphaMode == "BLEND" ? AlphaMode::Blend
                                            : AlphaMode::Opaque;
  m.base_color_texture = texture_of(model, images, pbr.baseColorTexture.index);
  m.normal_texture = texture_of(model, images, src.normalTexture.index);
  m.metallic_roughness_texture = texture_of(model, images, pbr.metallicRoughnessTexture.index);
  return m;
}

bool range_has_alpha(const MaterialRange& range) {
  const ModelMaterial& m = range.material;
  if (m.alpha_mode != AlphaMode::Opaque || m.base_color_factor[3] < 0.999f) return true;
  if (!m.base_color_texture) return false;
  const auto& px = m.base_color_texture->rgba;
  for (std::size_t i = 3; i < px.size(); i += 4)
    if (px[i] != 255) return true;
  return false;
}

}  // namespace ostrel::model_asset::gltf

namespace ostrel::model_asset {

expected<MaterialTexture, std::string> convert_material_texture(const GltfImagePixels& image) {
  if (image.is_float || image.bits == 32)
    return unexpected(std::string("32-bit float material textures are not supported in V1 object import"));
  const std::string mismatch = "material texture dimensions do not match decoded pixels";
  const int bytes_per_channel = image.bits == 16 ? 2 : 1;
  const int channels = image.channels;
  if (channels < 1 || channels > 4 || (image.bits != 8 && image.bits != 16)) return unexpected(mismatch);
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (image.height != 0 && pixels / image.height != image.width) return unexpected(mismatch);
  const std::size_t stride = static_cast<std::size_t>(channels * bytes_per_channel);
  const std::size_t whole = image.pixels.size() / stride;
  MaterialTexture out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.reserve(whole * 4);
  // The high byte of a little-endian 16-bit channel is its second byte.
  const std::size_t pick = bytes_per_channel == 2 ? 1 : 0;
  for (std::size_t i = 0; i < whole; ++i) {
    const std::uint8_t* p = image.pixels.data() + i * stride;
    const auto ch = [&](int c) { return p[static_cast<std::size_t>(c * bytes_per_channel) + pick]; };
    switch (channels) {
      case 1:
        out.rgba.insert(out.rgba.end(), {ch(0), ch(0), ch(0), 255});
        break;
      case 2:
        out.rgba.insert(out.rgba.end(), {ch(0), ch(0), ch(0), ch(1)});
        break;
      case 3:
        out.rgba.insert(out.rgba.end(), {ch(0), ch(1), ch(2), 255});
        break;
      default:
        out.rgba.insert(out.rgba.end(), {ch(0), ch(1), ch(2), ch(3)});
        break;
    }
  }
  if (out.rgba.size() != pixels * 4) return unexpected(mismatch);
  return out;
}

std::optional<MaterialTexture> decode_material_texture(const std::vector<GltfImagePixels>& images,
                                                       std::size_t image_index) {
  if (image_index >= images.size()) return std::nullopt;
  auto converted = convert_material_texture(images[image_index]);
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

}  // namespace ostrel::model_asset
