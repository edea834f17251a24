// glTF 2.0 import on tinygltf. The loader parses the document and resolves buffers through file
// callbacks of our own; what the import refuses is checked on the document's JSON first, before
// any buffer or image is read. Images stay encoded through the load: their sizes are read from
// their headers and the decoded total checked before anything is decoded through the image area.
// Accessors are read by our own reader, which checks every range against its buffer first.
//
// Sections: the JSON checks, the loader and its callbacks, images, accessors, the node walk,
// meshes and materials, the two entry points.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>

#include <fmt/format.h>

#include "image/image.h"
#include "json/nesting.h"
#include "model_asset/import_support.h"
#include "model_asset/vertex_lists.h"
#include "util/utf8.h"

namespace ostrel::model_asset {
namespace fs = std::filesystem;

namespace {

// ---- The JSON checks ----------------------------------------------------------------------------

// A file's bytes, read into memory that is not cleared first.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Reads the whole file, at most `cap` bytes, to where `room(size)` gives room for it.
template <class Room>
expected<void, std::string> read_whole_file(const fs::path& path, std::uint64_t cap, Room room) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return unexpected(ec.message());
  if (size > cap) return unexpected(fmt::format("the file is larger than {} bytes", cap));
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(std::string("the file cannot be opened"));
  char* to = room(static_cast<std::size_t>(size));
  in.read(to, static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size)
    return unexpected(std::string("the file could not be read whole"));
  return {};
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

bool is_glb(std::string_view bytes) { return bytes.size() >= 4 && bytes.substr(0, 4) == "glTF"; }

// The document's JSON text: the first chunk of a GLB, or the whole text file.
expected<std::string_view, std::string> document_json(std::string_view bytes) {
  if (!is_glb(bytes)) return bytes;
  if (bytes.size() < 20) return unexpected(std::string("the GLB header is truncated"));
  const std::uint32_t chunk = le32(bytes, 12);
  if (le32(bytes, 16) != 0x4E4F534Au) return unexpected(std::string("the first GLB chunk is not JSON"));
  if (chunk > bytes.size() - 20) return unexpected(std::string("the GLB JSON chunk is truncated"));
  return bytes.substr(20, chunk);
}

bool has_items(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_array() && !it->empty();
}

// A file that requires an extension this importer does not read cannot be drawn as its author
// meant (compressed geometry would even read as no geometry at all), so it is refused first,
// naming the extension and the user's file. KHR_mesh_quantization needs no decoder: its integer
// attributes are read like any other.
expected<void, ModelError> check_required_extensions(const nlohmann::json& doc, std::string_view file_name) {
  const auto it = doc.find("extensionsRequired");
  if (it == doc.end() || !it->is_array()) return {};
  for (const auto& name : *it) {
    if (!name.is_string()) continue;
    const std::string& extension = name.get_ref<const std::string&>();
    if (extension == "KHR_mesh_quantization") continue;
    return unexpected(
        import_error(fmt::format("{} needs the glTF extension {}, which this program does not read",
                                 file_name, util::lossy_utf8(extension.substr(0, 80)))));
  }
  return {};
}

// Steps 2.1 to 2.3: external references (direct files only), embedded image sizes, animations
// and skins, in that order.
expected<void, ModelError> check_document(const nlohmann::json& doc, bool archive_member) {
  if (!archive_member) {
    if (const auto it = doc.find("buffers"); it != doc.end() && it->is_array()) {
      for (const auto& buffer : *it) {
        if (!buffer.is_object() || !buffer.contains("uri")) continue;
        const auto& uri = buffer["uri"];
        if (!uri.is_string() || uri.get_ref<const std::string&>().size() < 5 ||
            !uri.get_ref<const std::string&>().starts_with("data:"))
          return unexpected(import_error("external glTF buffers are not supported"));
      }
    }
  }
  if (const auto it = doc.find("images"); it != doc.end() && it->is_array()) {
    const auto views = doc.find("bufferViews");
    for (const auto& img : *it) {
      if (!img.is_object()) continue;
      if (const auto bv = img.find("bufferView"); bv != img.end() && bv->is_number_unsigned()) {
        const auto index = bv->get<std::uint64_t>();
        if (views != doc.end() && views->is_array() && index < views->size()) {
          const auto& view = (*views)[index];
          const auto length = view.is_object() ? view.find("byteLength") : view.end();
          if (length != view.end() && length->is_number_unsigned() &&
              length->get<std::uint64_t>() > kMaxEmbeddedImageBytes)
            return unexpected(import_error("embedded image data exceeds 256 MiB"));
        }
        continue;
      }
      const auto uri = img.find("uri");
      if (uri == img.end() || !uri->is_string()) continue;
      const std::string& text = uri->get_ref<const std::string&>();
      if (!text.starts_with("data:")) {
        if (archive_member) continue;
        return unexpected(import_error("external glTF images are not supported"));
      }
      const auto comma = text.find(',');
      const std::uint64_t chars = comma == std::string::npos ? text.size() : text.size() - comma - 1;
      if (chars * 3 / 4 > kMaxEmbeddedImageBytes)
        return unexpected(import_error("embedded image data exceeds 256 MiB"));
    }
  }
  if (has_items(doc, "animations"))
    return unexpected(import_error("animations are not supported in V1 object import"));
  if (has_items(doc, "skins")) return unexpected(import_error("skins are not supported in V1 object import"));
  if (const auto it = doc.find("nodes"); it != doc.end() && it->is_array())
    for (const auto& node : *it)
      if (node.is_object() && node.contains("skin"))
        return unexpected(import_error("skins are not supported in V1 object import"));
  return {};
}

// Whether the checks before loading can refuse the document: it names required extensions,
// buffer or image addresses, images, animations or skins, or escapes characters (which could
// spell any of those names).
// One pass over the bytes: quotes are most of a document's punctuation, so a search per word
// would stop at each of them.
bool needs_document_checks(std::string_view json_text) {
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (c == '\\') return true;
    if (c != '"' || i + 1 == json_text.size()) continue;
    const char next = json_text[i + 1];
    if (next != 'u' && next != 'i' && next != 'a' && next != 's' && next != 'e') continue;
    const std::string_view rest = json_text.substr(i);
    for (const std::string_view word :
         {"\"uri\"", "\"images\"", "\"animations\"", "\"skin", "\"extensionsRequired\""})
      if (rest.starts_with(word)) return true;
  }
  return false;
}

// ---- The loader and its callbacks ---------------------------------------------------------------

// What the loader's callbacks share: where separate files may come from, what they refused, and
// the images as they were stored (still encoded), by image index.
struct LoadContext {
  std::optional<fs::path> root;  // canonical extraction folder; none: no separate files at all
  std::vector<std::string> refusals;
  std::vector<std::optional<std::vector<std::uint8_t>>> encoded;
};

// The file, when it is a regular file whose real path (links followed) lies inside the root.
std::optional<fs::path> confined(const LoadContext& ctx, const std::string& path) {
  if (!ctx.root) return std::nullopt;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  auto r = ctx.root->begin();
  auto p = real.begin();
  for (; r != ctx.root->end(); ++r, ++p)
    if (p == real.end() || *p != *r) return std::nullopt;
  return real;
}

bool file_exists_cb(const std::string& path, void* user) {
  auto& ctx = *static_cast<LoadContext*>(user);
  if (confined(ctx, path)) return true;
  ctx.refusals.push_back(ctx.root ? fmt::format("{} is not a file inside the archive folder", path)
                                  : fmt::format("{} is an external file", path));
  return false;
}

std::string expand_path_cb(const std::string& path, void*) { return path; }

bool read_file_cb(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
  auto& ctx = *static_cast<LoadContext*>(user);
  const auto real = confined(ctx, path);
  if (!real) {
    const std::string why = ctx.root ? fmt::format("{} is not a file inside the archive folder", path)
                                     : fmt::format("{} is an external file", path);
    ctx.refusals.push_back(why);
    if (err) *err += why;
    return false;
  }
  // Straight into the loader's list: a separate buffer may be hundreds of megabytes.
  const auto read = read_whole_file(*real, kMaxDecodedBufferBytes, [&](std::size_t n) {
    out->resize(n);
    return reinterpret_cast<char*>(out->data());
  });
  if (!read) {
    out->clear();
    ctx.refusals.push_back(fmt::format("{}: {}", path, read.error()));
    if (err) *err += ctx.refusals.back();
    return false;
  }
  return true;
}

bool write_file_cb(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err += "writing is not supported";
  return false;
}

// Keeps the encoded bytes; decoding waits until every size check has passed.
bool keep_encoded_image_cb(tinygltf::Image*, const int index, std::string* err, std::string*, int, int,
                           const unsigned char* bytes, int size, void* user) {
  auto& ctx = *static_cast<LoadContext*>(user);
  if (index < 0 || size < 0) {
    if (err) *err += "invalid image";
    return false;
  }
  if (static_cast<std::size_t>(index) >= ctx.encoded.size())
    ctx.encoded.resize(static_cast<std::size_t>(index) + 1);
  ctx.encoded[static_cast<std::size_t>(index)].emplace(bytes, bytes + size);
  return true;
}

bool mentions(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// ---- Images --------------------------------------------------------------------------------------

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

// ---- Accessors -----------------------------------------------------------------------------------

constexpr int kByte = TINYGLTF_COMPONENT_TYPE_BYTE;
constexpr int kUByte = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
constexpr int kShort = TINYGLTF_COMPONENT_TYPE_SHORT;
constexpr int kUShort = TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT;
constexpr int kUInt = TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
constexpr int kFloat = TINYGLTF_COMPONENT_TYPE_FLOAT;

std::size_t component_size(int type) {
  switch (type) {
    case kByte:
    case kUByte:
      return 1;
    case kShort:
    case kUShort:
      return 2;
    case kUInt:
    case kFloat:
      return 4;
    default:
      return 0;
  }
}

// `count` elements of `element` bytes at `offset` with `stride` in the view, all inside the
// view and the view inside its buffer. The first byte of the data, or none.
std::optional<const std::uint8_t*> checked_range(const tinygltf::Model& model, int view_index,
                                                 std::uint64_t offset, std::uint64_t count,
                                                 std::uint64_t element, std::uint64_t stride) {
  if (view_index < 0 || static_cast<std::size_t>(view_index) >= model.bufferViews.size()) return std::nullopt;
  const auto& view = model.bufferViews[static_cast<std::size_t>(view_index)];
  if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size()) return std::nullopt;
  const auto& data = model.buffers[static_cast<std::size_t>(view.buffer)].data;
  if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) return std::nullopt;
  if (count == 0) return data.data();
  if (stride < element || offset > view.byteLength) return std::nullopt;
  const std::uint64_t room = view.byteLength - offset;
  if (element > room || (count - 1) > (room - element) / stride) return std::nullopt;
  return data.data() + view.byteOffset + offset;
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

double read_component(const std::uint8_t* p, int type, bool normalized) {
  switch (type) {
    case kFloat:
      return load<float>(p);
    case kUByte:
      return normalized ? load<std::uint8_t>(p) / 255.0 : load<std::uint8_t>(p);
    case kUShort:
      return normalized ? load<std::uint16_t>(p) / 65535.0 : load<std::uint16_t>(p);
    case kByte:
      return normalized ? std::max(load<std::int8_t>(p) / 127.0, -1.0) : load<std::int8_t>(p);
    case kShort:
      return normalized ? std::max(load<std::int16_t>(p) / 32767.0, -1.0) : load<std::int16_t>(p);
    case kUInt:
      return load<std::uint32_t>(p);
    default:
      return 0.0;
  }
}

// A component's value as read_component gives it, for a component type known at compile time.
template <class T>
double component_value(const std::uint8_t* p, bool normalized) {
  const T v = load<T>(p);
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return normalized ? v / 255.0 : v;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return normalized ? v / 65535.0 : v;
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return normalized ? std::max(v / 127.0, -1.0) : v;
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return normalized ? std::max(v / 32767.0, -1.0) : v;
  } else {
    return v;
  }
}

// Every element of an accessor whose range has been checked, with the component type decided
// once for the whole list rather than per component.
template <int N, class T>
void read_elements(const std::uint8_t* base, std::uint64_t stride, bool normalized,
                   std::vector<std::array<double, N>>& out) {
  const std::size_t count = out.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = base + i * stride;
    for (int c = 0; c < N; ++c) out[i][c] = component_value<T>(p + c * sizeof(T), normalized);
  }
}

int components_of(int type) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR:
      return 1;
    case TINYGLTF_TYPE_VEC2:
      return 2;
    case TINYGLTF_TYPE_VEC3:
      return 3;
    case TINYGLTF_TYPE_VEC4:
      return 4;
    default:
      return 0;
  }
}

// Where an accessor's elements lie once its form and ranges are checked: `N` components of a
// type `allowed` takes, every element inside its view and the view inside its buffer.
struct AccessorView {
  const tinygltf::Accessor* acc = nullptr;
  const std::uint8_t* base = nullptr;  // the first element's bytes; none without a buffer view
  bool has_data = false;
  std::uint64_t stride = 0;
};

template <int N>
std::optional<AccessorView> accessor_view(const tinygltf::Model& model, int index,
                                          bool (*allowed)(int type, bool normalized)) {
  if (index < 0 || static_cast<std::size_t>(index) >= model.accessors.size()) return std::nullopt;
  const auto& acc = model.accessors[static_cast<std::size_t>(index)];
  if (components_of(acc.type) != N || !allowed(acc.componentType, acc.normalized)) return std::nullopt;
  const std::uint64_t element = component_size(acc.componentType) * N;
  if (acc.count > kMaxModelIndices + kMaxModelVertices) return std::nullopt;
  AccessorView v;
  v.acc = &acc;
  v.stride = element;
  if (acc.bufferView >= 0) {
    if (static_cast<std::size_t>(acc.bufferView) >= model.bufferViews.size()) return std::nullopt;
    const auto& view = model.bufferViews[static_cast<std::size_t>(acc.bufferView)];
    if (view.byteStride != 0) v.stride = view.byteStride;
    const auto base = checked_range(model, acc.bufferView, acc.byteOffset, acc.count, element, v.stride);
    if (!base) return std::nullopt;
    v.base = *base;
    v.has_data = true;
  }
  return v;
}

// Reads an accessor of `N` components per element as doubles, sparse substitutions applied.
// `allowed` says which component types this attribute may have. None when anything is out of
// range or of another form. `out` is the caller's scratch list, reused from primitive to primitive.
template <int N>
bool read_accessor(const tinygltf::Model& model, int index, bool (*allowed)(int type, bool normalized),
                   std::vector<std::array<double, N>>& out) {
  out.clear();
  const auto view = accessor_view<N>(model, index, allowed);
  if (!view) return false;
  const auto& acc = *view->acc;
  const std::size_t csize = component_size(acc.componentType);
  const std::uint64_t element = csize * N;
  out.assign(acc.count, std::array<double, N>{});
  if (view->has_data) {
    const std::uint8_t* base = view->base;
    const std::uint64_t stride = view->stride;
    switch (acc.componentType) {
      case kFloat:
        read_elements<N, float>(base, stride, acc.normalized, out);
        break;
      case kUByte:
        read_elements<N, std::uint8_t>(base, stride, acc.normalized, out);
        break;
      case kUShort:
        read_elements<N, std::uint16_t>(base, stride, acc.normalized, out);
        break;
      case kByte:
        read_elements<N, std::int8_t>(base, stride, acc.normalized, out);
        break;
      case kShort:
        read_elements<N, std::int16_t>(base, stride, acc.normalized, out);
        break;
      case kUInt:
        read_elements<N, std::uint32_t>(base, stride, acc.normalized, out);
        break;
      default:
        break;
    }
  }
  if (acc.sparse.isSparse) {
    const auto& sp = acc.sparse;
    const int itype = sp.indices.componentType;
    const std::size_t isize = component_size(itype);
    if (sp.count < 0 || static_cast<std::size_t>(sp.count) > acc.count || sp.indices.byteOffset < 0 ||
        sp.values.byteOffset < 0 || (itype != kUByte && itype != kUShort && itype != kUInt))
      return false;
    const auto count = static_cast<std::uint64_t>(sp.count);
    const auto idx = checked_range(model, sp.indices.bufferView,
                                   static_cast<std::uint64_t>(sp.indices.byteOffset), count, isize, isize);
    const auto vals =
        checked_range(model, sp.values.bufferView, static_cast<std::uint64_t>(sp.values.byteOffset), count,
                      element, element);
    if (!idx || !vals) return false;
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto target = static_cast<std::uint64_t>(read_component(*idx + k * isize, itype, false));
      if (target >= acc.count) return false;
      for (int c = 0; c < N; ++c)
        out[target][c] = read_component(*vals + k * element + c * csize, acc.componentType, acc.normalized);
    }
  }
  return true;
}

bool float_only(int type, bool) { return type == kFloat; }
bool texcoord_types(int type, bool normalized) {
  return type == kFloat || ((type == kUByte || type == kUShort) && normalized);
}
// With KHR_mesh_quantization (plain integer attributes, no decoder): positions and texture
// coordinates of any 8- or 16-bit form, normals and tangents as normalised signed 8 or 16 bits.
bool quantized_point_types(int type, bool) {
  return type == kFloat || type == kByte || type == kUByte || type == kShort || type == kUShort;
}
bool quantized_direction_types(int type, bool normalized) {
  return type == kFloat || ((type == kByte || type == kShort) && normalized);
}
bool index_types(int type, bool normalized) {
  return !normalized && (type == kUByte || type == kUShort || type == kUInt);
}

// An attribute of the primitive with as many elements as it has positions (when `expected_count`
// is given); none when it is missing, unreadable or of another count. A dense float list is read
// where it lies in its buffer; anything else (other component types, sparse, no buffer view) is
// read into `read` first and kept as floats in `scratch`.
template <int N>
std::optional<FloatElements> attribute_elements(const tinygltf::Model& model, const tinygltf::Primitive& prim,
                                                const char* name, bool (*allowed)(int, bool),
                                                std::optional<std::size_t> expected_count,
                                                std::vector<std::array<double, N>>& read,
                                                std::vector<std::array<float, N>>& scratch) {
  const auto it = prim.attributes.find(name);
  if (it == prim.attributes.end()) return std::nullopt;
  const auto view = accessor_view<N>(model, it->second, allowed);
  if (!view) return std::nullopt;
  const auto& acc = *view->acc;
  if (expected_count && acc.count != *expected_count) return std::nullopt;
  if (acc.componentType == kFloat && !acc.sparse.isSparse && view->has_data)
    return FloatElements{view->base, view->stride, acc.count};
  if (!read_accessor<N>(model, it->second, allowed, read)) return std::nullopt;
  scratch.resize(read.size());
  for (std::size_t i = 0; i < read.size(); ++i)
    for (std::size_t c = 0; c < N; ++c) scratch[i][c] = static_cast<float>(read[i][c]);
  return FloatElements{reinterpret_cast<const std::uint8_t*>(scratch.data()), sizeof(std::array<float, N>),
                       scratch.size()};
}

// Appends a primitive's indices, each plus `base`, to `out`. None (and nothing appended) when the
// accessor cannot be read; else the largest index read.
std::optional<std::uint32_t> append_indices(const tinygltf::Model& model, int index, std::size_t base,
                                            std::vector<std::uint32_t>& out,
                                            std::vector<std::array<double, 1>>& scratch) {
  const auto view = accessor_view<1>(model, index, index_types);
  if (!view) return std::nullopt;
  const auto& acc = *view->acc;
  const auto offset = static_cast<std::uint32_t>(base);
  if (acc.sparse.isSparse) {
    if (!read_accessor<1>(model, index, index_types, scratch)) return std::nullopt;
    std::vector<std::uint32_t> values(scratch.size());
    for (std::size_t k = 0; k < scratch.size(); ++k) values[k] = static_cast<std::uint32_t>(scratch[k][0]);
    return append_offset_indices(out, reinterpret_cast<const std::uint8_t*>(values.data()), 4, 4,
                                 values.size(), offset);
  }
  if (!view->has_data) {  // every index 0
    append_copies(out, acc.count, offset);
    return 0u;
  }
  return append_offset_indices(out, view->base, view->stride,
                               static_cast<int>(component_size(acc.componentType)), acc.count, offset);
}

// The number of elements of an accessor, 0 for an index that names none.
std::size_t accessor_count(const tinygltf::Model& model, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= model.accessors.size()) return 0;
  return model.accessors[static_cast<std::size_t>(index)].count;
}

// ---- The node walk ---------------------------------------------------------------------------------

constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int c = 0; c < 4; ++c)
    for (int row = 0; row < 4; ++row) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[c * 4 + k];
      r[c * 4 + row] = s;
    }
  return r;
}

Mat4 local_matrix(const tinygltf::Node& node) {
  if (node.matrix.size() == 16) {
    Mat4 m{};
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(node.matrix[i]);
    return m;
  }
  const auto get = [](const std::vector<double>& v, std::size_t i, double dflt) {
    return static_cast<float>(i < v.size() ? v[i] : dflt);
  };
  const float tx = get(node.translation, 0, 0), ty = get(node.translation, 1, 0),
              tz = get(node.translation, 2, 0);
  const float x = get(node.rotation, 0, 0), y = get(node.rotation, 1, 0), z = get(node.rotation, 2, 0),
              w = get(node.rotation, 3, 1);
  const float sx = get(node.scale, 0, 1), sy = get(node.scale, 1, 1), sz = get(node.scale, 2, 1);
  // Rotation matrix of the unit quaternion, columns scaled.
  const Mat4 m{(1 - 2 * (y * y + z * z)) * sx,
               (2 * (x * y + z * w)) * sx,
               (2 * (x * z - y * w)) * sx,
               0,
               (2 * (x * y - z * w)) * sy,
               (1 - 2 * (x * x + z * z)) * sy,
               (2 * (y * z + x * w)) * sy,
               0,
               (2 * (x * z + y * w)) * sz,
               (2 * (y * z - x * w)) * sz,
               (1 - 2 * (x * x + y * y)) * sz,
               0,
               tx,
               ty,
               tz,
               1};
  return m;
}

struct MeshInstance {
  std::uint32_t mesh = 0;
  Mat4 world = kIdentity;
};

// The node and its subtree, depth first, the node before its children. Iterative, so a deep
// chain cannot exhaust the stack; a child that is one of its own ancestors, or a walk past the
// visit budget, refuses the file.
expected<void, ModelError> collect_node_instances(const tinygltf::Model& model, int root, const Mat4& parent,
                                                  std::vector<MeshInstance>& out, std::size_t& visits,
                                                  const std::string& shown) {
  struct Frame {
    int node;
    Mat4 world;
    std::size_t next_child = 0;
  };
  std::vector<bool> on_path(model.nodes.size(), false);
  std::vector<Frame> stack;
  const auto enter = [&](int node, const Mat4& parent_world) -> expected<void, ModelError> {
    if (node < 0 || static_cast<std::size_t>(node) >= model.nodes.size())
      return unexpected(
          import_error(fmt::format("could not read {}", shown), fmt::format("node {} does not exist", node)));
    if (on_path[static_cast<std::size_t>(node)])
      return unexpected(
          import_error(fmt::format("the node hierarchy of {} refers back to an ancestor", shown)));
    if (++visits > kMaxNodeVisits)
      return unexpected(import_error(
          fmt::format("the node hierarchy of {} has more than {} node visits", shown, kMaxNodeVisits)));
    const auto& n = model.nodes[static_cast<std::size_t>(node)];
    const Mat4 world = multiply(parent_world, local_matrix(n));
    if (n.mesh >= 0 && static_cast<std::size_t>(n.mesh) < model.meshes.size())
      out.push_back({static_cast<std::uint32_t>(n.mesh), world});
    on_path[static_cast<std::size_t>(node)] = true;
    stack.push_back({node, world});
    return {};
  };
  if (auto e = enter(root, parent); !e) return e;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const auto& children = model.nodes[static_cast<std::size_t>(top.node)].children;
    if (top.next_child < children.size()) {
      const int child = children[top.next_child++];
      const Mat4 world = top.world;
      if (auto e = enter(child, world); !e) return e;
      continue;
    }
    on_path[static_cast<std::size_t>(top.node)] = false;
    stack.pop_back();
  }
  return {};
}

// The inverse of a 4 x 4 matrix and its determinant (cofactor expansion).
double invert(const Mat4& m, std::array<double, 16>& inv) {
  const auto a = [&](int i) { return static_cast<double>(m[i]); };
  inv[0] = a(5) * a(10) * a(15) - a(5) * a(11) * a(14) - a(9) * a(6) * a(15) + a(9) * a(7) * a(14) +
           a(13) * a(6) * a(11) - a(13) * a(7) * a(10);
  inv[4] = -a(4) * a(10) * a(15) + a(4) * a(11) * a(14) + a(8) * a(6) * a(15) - a(8) * a(7) * a(14) -
           a(12) * a(6) * a(11) + a(12) * a(7) * a(10);
  inv[8] = a(4) * a(9) * a(15) - a(4) * a(11) * a(13) - a(8) * a(5) * a(15) + a(8) * a(7) * a(13) +
           a(12) * a(5) * a(11) - a(12) * a(7) * a(9);
  inv[12] = -a(4) * a(9) * a(14) + a(4) * a(10) * a(13) + a(8) * a(5) * a(14) - a(8) * a(6) * a(13) -
            a(12) * a(5) * a(10) + a(12) * a(6) * a(9);
  inv[1] = -a(1) * a(10) * a(15) + a(1) * a(11) * a(14) + a(9) * a(2) * a(15) - a(9) * a(3) * a(14) -
           a(13) * a(2) * a(11) + a(13) * a(3) * a(10);
  inv[5] = a(0) * a(10) * a(15) - a(0) * a(11) * a(14) - a(8) * a(2) * a(15) + a(8) * a(3) * a(14) +
           a(12) * a(2) * a(11) - a(12) * a(3) * a(10);
  inv[9] = -a(0) * a(9) * a(15) + a(0) * a(11) * a(13) + a(8) * a(1) * a(15) - a(8) * a(3) * a(13) -
           a(12) * a(1) * a(11) + a(12) * a(3) * a(9);
  inv[13] = a(0) * a(9) * a(14) - a(0) * a(10) * a(13) - a(8) * a(1) * a(14) + a(8) * a(2) * a(13) +
            a(12) * a(1) * a(10) - a(12) * a(2) * a(9);
  inv[2] = a(1) * a(6) * a(15) - a(1) * a(7) * a(14) - a(5) * a(2) * a(15) + a(5) * a(3) * a(14) +
           a(13) * a(2) * a(7) - a(13) * a(3) * a(6);
  inv[6] = -a(0) * a(6) * a(15) + a(0) * a(7) * a(14) + a(4) * a(2) * a(15) - a(4) * a(3) * a(14) -
           a(12) * a(2) * a(7) + a(12) * a(3) * a(6);
  inv[10] = a(0) * a(5) * a(15) - a(0) * a(7) * a(13) - a(4) * a(1) * a(15) + a(4) * a(3) * a(13) +
            a(12) * a(1) * a(7) - a(12) * a(3) * a(5);
  inv[14] = -a(0) * a(5) * a(14) + a(0) * a(6) * a(13) + a(4) * a(1) * a(14) - a(4) * a(2) * a(13) -
            a(12) * a(1) * a(6) + a(12) * a(2) * a(5);
  inv[3] = -a(1) * a(6) * a(11) + a(1) * a(7) * a(10) + a(5) * a(2) * a(11) - a(5) * a(3) * a(10) -
           a(9) * a(2) * a(7) + a(9) * a(3) * a(6);
  inv[7] = a(0) * a(6) * a(11) - a(0) * a(7) * a(10) - a(4) * a(2) * a(11) + a(4) * a(3) * a(10) +
           a(8) * a(2) * a(7) - a(8) * a(3) * a(6);
  inv[11] = -a(0) * a(5) * a(11) + a(0) * a(7) * a(9) + a(4) * a(1) * a(11) - a(4) * a(3) * a(9) -
            a(8) * a(1) * a(7) + a(8) * a(3) * a(5);
  inv[15] = a(0) * a(5) * a(10) - a(0) * a(6) * a(9) - a(4) * a(1) * a(10) + a(4) * a(2) * a(9) +
            a(8) * a(1) * a(6) - a(8) * a(2) * a(5);
  const double det = a(0) * inv[0] + a(1) * inv[4] + a(2) * inv[8] + a(3) * inv[12];
  if (det != 0.0)
    for (double& v : inv) v /= det;
  return det;
}

// Row-major 3 x 3: the upper-left of the inverse's transpose, or of the matrix itself when it
// cannot be inverted.
Mat3 normal_matrix(const Mat4& world) {
  std::array<double, 16> inv{};
  const double det = invert(world, inv);
  Mat3 n{};
  const bool usable = std::isfinite(det) && std::fabs(det) > 1e-8;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      // Row r, column c of transpose(inverse) is inverse(c, r): column-major index r * 4 + c.
      n[r * 3 + c] = usable ? static_cast<float>(inv[r * 4 + c]) : world[c * 4 + r];
  return n;
}

// ---- Meshes and materials -------------------------------------------------------------------------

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

// Steps 3 to 9 over a loaded document.
ModelResult<ModelImport> extract_gltf_meshes(const tinygltf::Model& model,
                                             const std::vector<GltfImagePixels>& images, const fs::path& path,
                                             std::optional<std::string> source_name) {
  const std::string shown = shown_path(path);
  // Step 4: the mesh instances of every scene.
  std::vector<MeshInstance> instances;
  std::size_t visits = 0;
  for (const auto& scene : model.scenes)
    for (const int root : scene.nodes)
      if (auto walked = collect_node_instances(model, root, kIdentity, instances, visits, shown); !walked)
        return unexpected(std::move(walked.error()));
  if (instances.empty())
    for (std::size_t m = 0; m < model.meshes.size(); ++m)
      instances.push_back({static_cast<std::uint32_t>(m), kIdentity});

  ImportedModel out;
  // The lists are sized once from what the accessors declare (within the limits), so that they
  // are not copied as they grow.
  std::size_t vertices_declared = 0, indices_declared = 0;
  for (const MeshInstance& inst : instances)
    for (const auto& prim : model.meshes[inst.mesh].primitives) {
      const auto p = prim.attributes.find("POSITION");
      const std::size_t n = p == prim.attributes.end() ? 0 : accessor_count(model, p->second);
      vertices_declared += n;
      indices_declared += prim.indices >= 0 ? accessor_count(model, prim.indices) : n;
    }
  const std::size_t vertex_room = std::min(vertices_declared, kMaxModelVertices);
  out.positions.reserve(vertex_room);
  out.normals.reserve(vertex_room);
  out.uvs.reserve(vertex_room);
  out.tangents.reserve(vertex_room);
  out.indices.reserve(std::min(indices_declared, kMaxModelIndices));
  // What had to be read before it could be appended, reused from primitive to primitive.
  std::vector<std::array<double, 3>> read3;
  std::vector<std::array<double, 2>> read2;
  std::vector<std::array<double, 4>> read4;
  std::vector<std::array<double, 1>> indices_in;
  std::vector<std::array<float, 3>> positions_in, normals_in;
  std::vector<std::array<float, 2>> uvs_in;
  std::vector<std::array<float, 4>> tangents_in;
  PointBounds bounds;
  DirectionTally normal_tally;
  std::size_t primitives = 0;
  bool have_material = false;
  // The integer attribute forms are glTF only where the file declares KHR_mesh_quantization.
  const auto declares = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "KHR_mesh_quantization") != names.end();
  };
  const bool quantized = declares(model.extensionsUsed) || declares(model.extensionsRequired);
  const auto point_types = quantized ? quantized_point_types : float_only;
  const auto direction_types = quantized ? quantized_direction_types : float_only;
  const auto uv_types = quantized ? quantized_point_types : texcoord_types;
  for (const MeshInstance& inst : instances) {
    const Mat3 nm = normal_matrix(inst.world);
    for (const auto& prim : model.meshes[inst.mesh].primitives) {
      if (++primitives > kMaxModelPrimitives)
        return unexpected(import_error("model has too many primitives (max 256)"));
      if (prim.mode != TINYGLTF_MODE_TRIANGLES && prim.mode != -1)
        return unexpected(import_error("only triangle primitives are supported"));
      if (!prim.targets.empty()) return unexpected(import_error("morph targets are not supported"));
      const auto positions =
          attribute_elements<3>(model, prim, "POSITION", point_types, std::nullopt, read3, positions_in);
      if (!positions) return unexpected(import_error("mesh primitive is missing positions"));
      if (positions->count == 0) continue;
      const std::size_t count = positions->count;
      const std::size_t base = out.positions.size();
      const auto normals =
          attribute_elements<3>(model, prim, "NORMAL", direction_types, count, read3, normals_in);
      const auto uvs = attribute_elements<2>(model, prim, "TEXCOORD_0", uv_types, count, read2, uvs_in);
      const auto tangents =
          attribute_elements<4>(model, prim, "TANGENT", direction_types, count, read4, tangents_in);
      if (base + count > kMaxModelVertices)
        return unexpected(import_error("model has too many vertices (max 1000000)"));
      // One list at a time, each element read once, straight from its buffer where it can be.
      append_points(out.positions, *positions, inst.world, bounds);
      if (normals) {
        append_unit_directions(out.normals, *normals, nm, normal_tally);
      } else {
        append_copies(out.normals, count, Vec3{0.0f, 0.0f, 0.0f});
        normal_tally.any_zero = true;
      }
      if (uvs)
        append_uvs(out.uvs, *uvs);
      else
        append_copies(out.uvs, count, std::array<float, 2>{0.0f, 0.0f});
      if (tangents)
        append_tangents(out.tangents, *tangents, nm);
      else
        append_copies(out.tangents, count, std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f});
      ModelMaterial material = primitive_material(model, images, prim.material);
      if (!have_material) {
        out.material = clone_model_material(material);
        have_material = true;
      }
      const std::size_t first = out.indices.size();
      const std::size_t declared = prim.indices >= 0 ? accessor_count(model, prim.indices) : 0;
      if (prim.indices >= 0 && accessor_view<1>(model, prim.indices, index_types) &&
          first + declared > kMaxModelIndices)
        return unexpected(import_error("model has too many indices (max 3000000)"));
      const auto largest = prim.indices >= 0
                               ? append_indices(model, prim.indices, base, out.indices, indices_in)
                               : std::nullopt;
      if (largest) {
        if (out.indices.size() > first && *largest >= count)
          return unexpected(import_error("mesh index out of bounds for primitive positions"));
      } else {
        if (first + count > kMaxModelIndices)
          return unexpected(import_error("model has too many indices (max 3000000)"));
        append_index_run(out.indices, static_cast<std::uint32_t>(base), count);
      }
      const std::size_t appended = out.indices.size() - first;
      if (appended > 0)
        out.material_ranges.push_back(
            {std::move(material), static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(appended)});
    }
  }

  // Step 8: what makes a drawable model, then the normalisation.
  if (out.positions.empty() || out.indices.size() < 3)
    return unexpected(import_error("model does not contain renderable triangles"));
  if (out.indices.size() % 3 != 0) return unexpected(import_error("triangle index count is invalid"));
  if (!bounds.finite) return unexpected(import_error("model contains non-finite vertex positions"));
  normalize_positions_in_bounds(out.positions, bounds.low, bounds.high);
  // The normals read are unit vectors already, or (0, 0, 0) where they could not be made one.
  if (!normal_tally.any_unit) {
    out.normals = compute_vertex_normals(out.positions, out.indices);
  } else if (normal_tally.any_zero) {
    for (Vec3& n : out.normals)
      if (!(n[0] * n[0] + n[1] * n[1] + n[2] * n[2] > 1e-12f)) n = {0.0f, 1.0f, 0.0f};
  }

  // Step 9.
  ModelImport result;
  ModelMetadata& meta = result.metadata;
  meta.kind = "local_gltf";
  meta.source_name = source_name_or(std::move(source_name), path, "local model");
  meta.vertex_count = out.positions.size();
  meta.triangle_count = out.indices.size() / 3;
  meta.diagnostics.push_back(fmt::format("Imported {} primitive(s), {} vertices, {} triangles", primitives,
                                         meta.vertex_count, meta.triangle_count));
  if (out.material_ranges.size() >= 2)
    meta.diagnostics.push_back(fmt::format(
        "Imported {} material range(s); renderer will draw per-range materials for alpha/textured submeshes",
        out.material_ranges.size()));
  const auto alpha = static_cast<std::size_t>(
      std::count_if(out.material_ranges.begin(), out.material_ranges.end(), range_has_alpha));
  if (alpha > 0)
    meta.diagnostics.push_back(fmt::format(
        "Detected {} alpha material range(s); Win32 overlay region remains geometry-only and may include "
        "transparent card bounds",
        alpha));
  out.id = Uuid::new_v4();
  result.model = std::move(out);
  return result;
}

// ---- The two entry points ---------------------------------------------------------------------------

ModelResult<ModelImport> import_gltf(const fs::path& path, std::optional<std::string> source_name,
                                     const std::optional<fs::path>& extraction_root) {
  if (auto ext = ensure_gltf_extension(path); !ext) return unexpected(std::move(ext.error()));
  const std::string shown = shown_path(path);
  const auto read_error = [&](std::string cause) {
    return unexpected(import_error(fmt::format("could not read {}", shown), std::move(cause)));
  };
  // A GLB holds its buffers; a text file's embedded buffers grow by a third in base64.
  FileBytes file;
  const auto read =
      read_whole_file(path, kMaxDecodedBufferBytes + kMaxDecodedBufferBytes / 2, [&](std::size_t n) {
        file = {std::make_unique_for_overwrite<char[]>(n), n};
        return file.data.get();
      });
  if (!read) return read_error(read.error());
  const auto json_text = document_json(file.view());
  if (!json_text) return read_error(json_text.error());
  // The loader's JSON layer recurses once per level: a deep document is refused before any
  // parser sees it, naming the file as the user knows it.
  // The reason is this program's own, in plain words, so it stays in the answer; where the
  // reader stopped goes to the log with the cause.
  if (auto nesting = json::check_nesting(*json_text); !nesting)
    return unexpected(import_error(fmt::format("the JSON of {} nests {} or more levels deep",
                                               source_name_or(source_name, path, shown), json::kNestingLimit),
                                   nesting.error().to_string()));
  // A document that names none of the members the checks read needs no reading of its own: the
  // loader's parse is the only one, and it has nothing outside the file to read.
  const bool checked_first = needs_document_checks(*json_text);
  if (checked_first) {
    nlohmann::json doc = nlohmann::json::parse(*json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return read_error("the document is not a JSON object");
    const std::string file_name = source_name ? *source_name : util::lossy_utf8(path.filename().string());
    if (auto required = check_required_extensions(doc, file_name); !required)
      return unexpected(std::move(required.error()));
    if (auto checked = check_document(doc, extraction_root.has_value()); !checked)
      return unexpected(std::move(checked.error()));
  }

  LoadContext ctx;
  if (extraction_root) {
    std::error_code ec;
    ctx.root = fs::canonical(*extraction_root, ec);
    if (ec) return read_error(ec.message());
  }
  tinygltf::TinyGLTF loader;
  loader.SetFsCallbacks({&file_exists_cb, &expand_path_cb, &read_file_cb, &write_file_cb, &ctx});
  loader.SetImageLoader(&keep_encoded_image_cb, &ctx);
  tinygltf::Model model;
  std::string err, warn;
  const fs::path parent = path.parent_path();
  const std::string base = parent.empty() ? std::string("./") : parent.string();
  bool loaded = false;
  try {
    const std::string_view b = file.view();
    loaded = is_glb(b) ? loader.LoadBinaryFromMemory(&model, &err, &warn,
                                                     reinterpret_cast<const unsigned char*>(b.data()),
                                                     static_cast<unsigned int>(b.size()), base)
                       : loader.LoadASCIIFromString(&model, &err, &warn, b.data(),
                                                    static_cast<unsigned int>(b.size()), base);
  } catch (const std::exception& e) {
    // The loader's JSON layer may throw on documents it cannot represent.
    err = e.what();
  }
  if (!loaded && !checked_first) {
    // The answer the checks would have given first.
    const nlohmann::json doc = nlohmann::json::parse(*json_text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return read_error("the document is not a JSON object");
  }
  file.data.reset();
  if (!loaded) {
    // The loader quotes whole data URIs in its messages: the cause keeps their start.
    std::string cause =
        err.empty() ? std::string("the loader refused the file") : util::lossy_utf8(err.substr(0, 400));
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    if (mentions(err, "image["))
      return unexpected(import_error(fmt::format("could not import images for {}", shown), cause));
    // Separate images that cannot be read only warn; a missing file that fails the load is a buffer.
    if (!ctx.refusals.empty() || mentions(err, "uffer") || mentions(err, "File "))
      return unexpected(import_error(fmt::format("could not import buffers for {}", shown), cause));
    return read_error(cause);
  }
  std::uint64_t buffer_bytes = 0;
  for (const auto& b : model.buffers) buffer_bytes += b.data.size();
  if (buffer_bytes > kMaxDecodedBufferBytes)
    return unexpected(import_error("decoded buffers exceed 512 MiB"));
  auto images = decode_images(model, ctx, shown);
  if (!images) return unexpected(std::move(images.error()));
  return extract_gltf_meshes(model, *images, path, std::move(source_name));
}

}  // namespace

expected<void, ModelError> ensure_gltf_extension(const fs::path& path) {
  const auto ext = model_file_extension(path);
  if (!ext || (*ext != "glb" && *ext != "gltf"))
    return unexpected(import_error("only .glb and .gltf files are supported"));
  return {};
}

ModelResult<ModelImport> import_gltf_model(const fs::path& path, std::optional<std::string> source_name) {
  return import_gltf(path, std::move(source_name), std::nullopt);
}

ModelResult<ModelImport> import_gltf_archive_member(const fs::path& path,
                                                    std::optional<std::string> source_name,
                                                    const fs::path& extraction_root) {
  return import_gltf(path, std::move(source_name), extraction_root);
}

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
