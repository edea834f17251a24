// The glTF/GLB reader for KHR_gaussian_splatting: the GLB container or the glTF text, the
// document's buffers (the GLB BIN chunk, or files beside the scene), the node tree of the chosen
// scene with its world transforms, and every point primitive that carries the splat attributes.
// Sections: small JSON helpers; matrices and quaternions; buffers; accessors; the walk.
#include <fmt/format.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>

#include "gaussian_splat/readers.h"
#include "json/json.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace ostrel::gaussian_splat {
namespace {
namespace gltf_detail {

using Json = nlohmann::json;

SplatError gltf_error(std::string message) { return SplatError{std::move(message), {}}; }

// ---- JSON helpers ------------------------------------------------------------------------------

// The member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
const Json* array_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_array() ? v : nullptr;
}
bool is_index(const Json* v) { return v && v->is_number_unsigned(); }
std::uint64_t index_value(const Json& v) { return v.get<std::uint64_t>(); }
// An unsigned integer member, or the fallback.
std::uint64_t unsigned_or(const Json& object, const char* key, std::uint64_t fallback) {
  const Json* v = member(object, key);
  return is_index(v) ? index_value(*v) : fallback;
}
// Entry i of an array as a number, or the fallback.
float number_at(const Json* array, std::size_t i, float fallback) {
  if (!array || !array->is_array() || i >= array->size()) return fallback;
  const Json& v = (*array)[i];
  return v.is_number() ? static_cast<float>(v.get<double>()) : fallback;
}

// ---- Matrices and quaternions ------------------------------------------------------------------------

using Mat4 = std::array<float, 16>;  // column-major: element (row r, column c) at c * 4 + r
using Quat = std::array<float, 4>;   // x, y, z, w

constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// glTF scenes are y-up; the splats of every other format keep the frame of the 3DGS PLY files
// they come from, which is the glTF frame turned half a turn about z. Writers that convert a cloud
// to glTF turn it into the y-up frame, so the walk turns it back: (x, y, z) becomes (-x, -y, z),
// and every splat's rotation is turned with it.
constexpr Mat4 kGltfToSplatFrame{-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = sum;
    }
  return out;
}

// Translation x rotation x scale; the quaternion is used as given, not normalised.
Mat4 trs_matrix(const Vec3& t, const Quat& q, const Vec3& s) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const float x2 = x + x, y2 = y + y, z2 = z + z;
  const float xx = x * x2, xy = x * y2, xz = x * z2, yy = y * y2, yz = y * z2, zz = z * z2;
  const float wx = w * x2, wy = w * y2, wz = w * z2;
  return {(1.0f - (yy + zz)) * s[0],
          (xy + wz) * s[0],
          (xz - wy) * s[0],
          0.0f,
          (xy - wz) * s[1],
          (1.0f - (xx + zz)) * s[1],
          (yz + wx) * s[1],
          0.0f,
          (xz + wy) * s[2],
          (yz - wx) * s[2],
          (1.0f - (xx + yy)) * s[2],
          0.0f,
          t[0],
          t[1],
          t[2],
          1.0f};
}

float determinant(const Mat4& m) {
  const auto e = [&](int r, int c) { return m[c * 4 + r]; };
  // Expansion by the 2 x 2 minors of the top two and bottom two rows.
  const float s0 = e(0, 0) * e(1, 1) - e(1, 0) * e(0, 1), s1 = e(0, 0) * e(1, 2) - e(1, 0) * e(0, 2);
  const float s2 = e(0, 0) * e(1, 3) - e(1, 0) * e(0, 3), s3 = e(0, 1) * e(1, 2) - e(1, 1) * e(0, 2);
  const float s4 = e(0, 1) * e(1, 3) - e(1, 1) * e(0, 3), s5 = e(0, 2) * e(1, 3) - e(1, 2) * e(0, 3);
  const float c5 = e(2, 2) * e(3, 3) - e(3, 2) * e(2, 3), c4 = e(2, 1) * e(3, 3) - e(3, 1) * e(2, 3);
  const float c3 = e(2, 1) * e(3, 2) - e(3, 1) * e(2, 2), c2 = e(2, 0) * e(3, 3) - e(3, 0) * e(2, 3);
  const float c1 = e(2, 0) * e(3, 2) - e(3, 0) * e(2, 2), c0 = e(2, 0) * e(3, 1) - e(3, 0) * e(2, 1);
  return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

// The rotation of an orthonormal 3 x 3 matrix given by its columns, by the largest of the four
// diagonal combinations (the numerically safe branch).
Quat quaternion_of(const Vec3& cx, const Vec3& cy, const Vec3& cz) {
  const float m00 = cx[0], m10 = cx[1], m20 = cx[2];
  const float m01 = cy[0], m11 = cy[1], m21 = cy[2];
  const float m02 = cz[0], m12 = cz[1], m22 = cz[2];
  if (m22 <= 0.0f) {
    const float diff = m11 - m00, one_minus = 1.0f - m22;
    if (diff <= 0.0f) {
      const float four_x2 = one_minus - diff, k = 0.5f / std::sqrt(four_x2);
      return {four_x2 * k, (m10 + m01) * k, (m20 + m02) * k, (m21 - m12) * k};
    }
    const float four_y2 = one_minus + diff, k = 0.5f / std::sqrt(four_y2);
    return {(m10 + m01) * k, four_y2 * k, (m21 + m12) * k, (m02 - m20) * k};
  }
  const float sum = m11 + m00, one_plus = 1.0f + m22;
  if (sum <= 0.0f) {
    const float four_z2 = one_plus - sum, k = 0.5f / std::sqrt(four_z2);
    return {(m20 + m02) * k, (m21 + m12) * k, four_z2 * k, (m10 - m01) * k};
  }
  const float four_w2 = one_plus + sum, k = 0.5f / std::sqrt(four_w2);
  return {(m21 - m12) * k, (m02 - m20) * k, (m10 - m01) * k, four_w2 * k};
}

// The Hamilton product a b.
Quat hamilton(const Quat& a, const Quat& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// A world matrix as the rotation and per-axis scale factors the splats take on.
struct WorldParts {
  Quat rotation{0, 0, 0, 1};
  Vec3 scale{1, 1, 1};  // absolute, floored
};

WorldParts decompose(const Mat4& m) {
  const Vec3 cx{m[0], m[1], m[2]}, cy{m[4], m[5], m[6]}, cz{m[8], m[9], m[10]};
  const auto length = [](const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
  const float det = determinant(m);
  const float sign = std::isnan(det) ? det : (std::signbit(det) ? -1.0f : 1.0f);
  const Vec3 s{length(cx) * sign, length(cy), length(cz)};
  const auto divided = [](const Vec3& v, float d) { return Vec3{v[0] / d, v[1] / d, v[2] / d}; };
  WorldParts parts;
  parts.rotation = quaternion_of(divided(cx, s[0]), divided(cy, s[1]), divided(cz, s[2]));
  for (int a = 0; a < 3; ++a) parts.scale[a] = scale_floor(std::fabs(s[a]));
  return parts;
}

// A node's own matrix: "matrix" of 16 numbers, else translation x rotation x scale.
Mat4 local_matrix(const Json& node) {
  if (const Json* m = array_member(node, "matrix"); m && m->size() == 16) {
    Mat4 out;
    for (std::size_t i = 0; i < 16; ++i) out[i] = number_at(m, i, kIdentity[i]);
    return out;
  }
  const Json* t = array_member(node, "translation");
  const Json* r = array_member(node, "rotation");
  const Json* s = array_member(node, "scale");
  return trs_matrix({number_at(t, 0, 0), number_at(t, 1, 0), number_at(t, 2, 0)},
                    {number_at(r, 0, 0), number_at(r, 1, 0), number_at(r, 2, 0), number_at(r, 3, 1)},
                    {number_at(s, 0, 1), number_at(s, 1, 1), number_at(s, 2, 1)});
}

// ---- Buffers -----------------------------------------------------------------------------------------

// The document's buffers: views into the GLB's bytes or into files read beside the scene.
struct Buffers {
  std::deque<std::string> owned;  // a deque: adding a buffer never moves the earlier ones
  std::vector<std::span<const std::byte>> views;
};

// Whether a buffer address stays inside the scene's folder: a relative path (either slash
// separating its parts) whose ".." parts never climb above where it starts, with no scheme.
bool stays_in_folder(std::string_view uri) {
  if (uri.find('\0') != std::string_view::npos) return false;
  if (!uri.empty() && (uri[0] == '/' || uri[0] == '\\')) return false;
  // A scheme (RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":"); this also
  // catches a drive letter such as "C:".
  if (!uri.empty() && std::isalpha(static_cast<unsigned char>(uri[0]))) {
    std::size_t i = 1;
    while (i < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[i])) || uri[i] == '+' ||
                              uri[i] == '-' || uri[i] == '.'))
      ++i;
    if (i < uri.size() && uri[i] == ':') return false;
  }
  int depth = 0;
  std::size_t start = 0;
  while (start <= uri.size()) {
    const std::size_t end = std::min(uri.find_first_of("/\\", start), uri.size());
    const std::string_view part = uri.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

SplatResult<void> load_gltf_buffers(const std::filesystem::path& folder, const Json& document,
                                    Buffers& buffers, const GltfBufferReader& read_buffer) {
  const Json* list = array_member(document, "buffers");
  if (!list) return {};
  for (std::size_t i = buffers.views.size(); i < list->size(); ++i) {
    const Json* uri = member((*list)[i], "uri");
    if (!uri || !uri->is_string())
      return unexpected(gltf_error(fmt::format("glTF buffer {} has no URI or GLB BIN chunk", i)));
    const std::string& text = uri->get_ref<const std::string&>();
    if (text.starts_with("data:"))
      return unexpected(
          gltf_error("glTF data URI buffers are not supported for Gaussian splats in this build"));
    if (text.find("://") != std::string::npos)
      return unexpected(gltf_error("Remote glTF buffer URIs are not supported for Gaussian splats"));
    if (!stays_in_folder(text))
      return unexpected(gltf_error(
          fmt::format("glTF buffer {} URI must be a relative path inside the scene's folder: {}", i, text)));
    const std::filesystem::path joined = folder / text;
    auto bytes = read_buffer(joined);
    if (!bytes)
      return unexpected(
          SplatError{fmt::format("read glTF buffer {}", util::lossy_utf8(joined.string())), bytes.error()});
    buffers.views.push_back(std::as_bytes(std::span(buffers.owned.emplace_back(std::move(*bytes)))));
  }
  return {};
}

// ---- Accessors --------------------------------------------------------------------------------------

// A checked accessor: every element lies inside its buffer, so elements are read in place.
struct Accessor {
  std::span<const std::byte> buffer;
  std::uint64_t start = 0;
  std::uint64_t stride = 0;
  std::uint64_t count = 0;
  std::uint64_t component_type = 0;
  std::size_t component_bytes = 0;
  bool normalized = false;

  // Component c of element k as a float.
  float get(std::uint64_t k, std::size_t c) const {
    const std::byte* p = buffer.data() + start + k * stride + c * component_bytes;
    const auto load = [p]<class T>(T) {
      T v;
      std::memcpy(&v, p, sizeof(T));
      if constexpr (sizeof(T) > 1 && std::endian::native == std::endian::big) v = std::byteswap(v);
      return v;
    };
    switch (component_type) {
      case 5120: {
        const float v = load(std::int8_t{});
        return normalized ? std::max(v / 127.0f, -1.0f) : v;
      }
      case 5121: {
        const float v = load(std::uint8_t{});
        return normalized ? v / 255.0f : v;
      }
      case 5122: {
        const float v = load(std::int16_t{});
        return normalized ? std::max(v / 32767.0f, -1.0f) : v;
      }
      case 5123: {
        const float v = load(std::uint16_t{});
        return normalized ? v / 65535.0f : v;
      }
      case 5125:
        return static_cast<float>(load(std::uint32_t{}));  // normalized is refused up front
      default:
        return std::bit_cast<float>(load(std::uint32_t{}));
    }
  }
};

std::size_t component_bytes_of(std::uint64_t type) {
  switch (type) {
    case 5120:
    case 5121:
      return 1;
    case 5122:
    case 5123:
      return 2;
    case 5125:
    case 5126:
      return 4;
    default:
      return 0;
  }
}

std::size_t components_of(std::string_view type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  return 0;
}

// All the checks of reading an accessor, in their order, without reading an element.
SplatResult<Accessor> read_gltf_accessor(const Json& document, const Buffers& buffers, const Json& index,
                                         std::size_t components) {
  const Json* accessors = array_member(document, "accessors");
  if (!accessors) return unexpected(gltf_error("glTF missing accessors"));
  if (!index.is_number_unsigned() || index_value(index) >= accessors->size())
    return unexpected(gltf_error(fmt::format("glTF accessor {} missing", index.dump())));
  const Json& a = (*accessors)[index_value(index)];
  if (member(a, "sparse"))
    return unexpected(gltf_error("Sparse glTF accessors are not supported for Gaussian splat attributes"));
  const Json* type = member(a, "type");
  const std::string type_text = type && type->is_string() ? type->get<std::string>() : std::string();
  if (components_of(type_text) != components)
    return unexpected(
        gltf_error(fmt::format("glTF accessor has type {}, expected {} components", type_text, components)));
  const Json* component_type = member(a, "componentType");
  if (!is_index(component_type)) return unexpected(gltf_error("glTF accessor missing componentType"));
  const Json* count = member(a, "count");
  if (!is_index(count)) return unexpected(gltf_error("glTF accessor missing count"));
  const Json* view_index = member(a, "bufferView");
  if (!is_index(view_index)) return unexpected(gltf_error("glTF accessor missing bufferView"));
  const Json* views = array_member(document, "bufferViews");
  if (!views) return unexpected(gltf_error("glTF missing bufferViews"));
  if (index_value(*view_index) >= views->size())
    return unexpected(gltf_error(fmt::format("glTF bufferView {} missing", index_value(*view_index))));
  const Json& view = (*views)[index_value(*view_index)];
  const std::uint64_t buffer = unsigned_or(view, "buffer", 0);
  if (buffer >= buffers.views.size())
    return unexpected(gltf_error(fmt::format("glTF buffer {} missing", buffer)));
  Accessor out;
  out.component_type = index_value(*component_type);
  out.component_bytes = component_bytes_of(out.component_type);
  if (out.component_bytes == 0)
    return unexpected(gltf_error(fmt::format("Unsupported glTF component type {}", out.component_type)));
  const std::uint64_t element = out.component_bytes * components;
  const std::uint64_t stride = unsigned_or(view, "byteStride", 0);
  if (stride != 0 && stride < element)
    return unexpected(gltf_error("glTF accessor stride is smaller than element size"));
  out.stride = stride != 0 ? stride : element;
  out.buffer = buffers.views[buffer];
  out.count = index_value(*count);
  const Json* normalized = member(a, "normalized");
  out.normalized = normalized && normalized->is_boolean() && normalized->get<bool>();
  // The last element's end bounds them all; it is checked before anything is read or allocated.
  std::uint64_t end = 0;
  const bool overflow =
      __builtin_add_overflow(unsigned_or(view, "byteOffset", 0), unsigned_or(a, "byteOffset", 0), &out.start);
  if (out.count > 0) {
    if (overflow || __builtin_mul_overflow(out.count - 1, out.stride, &end) ||
        __builtin_add_overflow(end, out.start, &end) || __builtin_add_overflow(end, element, &end) ||
        end > out.buffer.size())
      return unexpected(gltf_error("glTF accessor reads past buffer end"));
    if (out.component_type == 5125 && out.normalized)
      return unexpected(gltf_error("Normalized U32 glTF splat accessors are not supported"));
  }
  return out;
}

// ---- The walk --------------------------------------------------------------------------------------------

constexpr const char* kScale = "KHR_gaussian_splatting:SCALE";
constexpr const char* kRotation = "KHR_gaussian_splatting:ROTATION";
constexpr const char* kOpacity = "KHR_gaussian_splatting:OPACITY";
constexpr const char* kShDc = "KHR_gaussian_splatting:SH_DEGREE_0_COEF_0";

float unit_clamp(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// One point primitive's splats, in world space, appended to `out`.
SplatResult<void> read_primitive(const Json& document, const Buffers& buffers, const Json& primitive,
                                 const Mat4& world, SplatList& out) {
  const Json* mode = member(primitive, "mode");
  if (!is_index(mode) || index_value(*mode) != 0) return {};
  const Json* attributes = member(primitive, "attributes");
  if (!attributes || !attributes->is_object()) return {};
  for (const char* name : {"POSITION", kScale, kRotation, kOpacity})
    if (!member(*attributes, name)) return {};

  auto position = read_gltf_accessor(document, buffers, *member(*attributes, "POSITION"), 3);
  if (!position) return unexpected(std::move(position.error()));
  auto scale = read_gltf_accessor(document, buffers, *member(*attributes, kScale), 3);
  if (!scale) return unexpected(std::move(scale.error()));
  auto rotation = read_gltf_accessor(document, buffers, *member(*attributes, kRotation), 4);
  if (!rotation) return unexpected(std::move(rotation.error()));
  auto opacity = read_gltf_accessor(document, buffers, *member(*attributes, kOpacity), 1);
  if (!opacity) return unexpected(std::move(opacity.error()));
  std::optional<Accessor> sh, color;
  if (const Json* v = member(*attributes, kShDc); is_index(v)) {
    auto read = read_gltf_accessor(document, buffers, *v, 3);
    if (!read) return unexpected(std::move(read.error()));
    sh = *read;
  }
  if (const Json* v = member(*attributes, "COLOR_0"); is_index(v)) {
    auto read = read_gltf_accessor(document, buffers, *v, 4);
    if (!read) return unexpected(std::move(read.error()));
    color = *read;
  }
  const std::uint64_t n = position->count;
  if (scale->count != n || rotation->count != n || opacity->count != n)
    return unexpected(gltf_error("glTF Gaussian splat attribute counts do not match"));
  if ((sh && sh->count != n) || (color && color->count != n))
    return unexpected(gltf_error("glTF color/SH attribute count does not match POSITION"));

  const WorldParts parts = decompose(world);
  out.reserve(out.size() +
              static_cast<std::size_t>(std::min<std::uint64_t>(n, MAX_SPLAT_COUNT - out.size())));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (out.size() >= MAX_SPLAT_COUNT)
      return unexpected(
          gltf_error(fmt::format("glTF/GLB contains too many splats (max {})", MAX_SPLAT_COUNT)));
    if (!sh && !color)
      return unexpected(gltf_error("glTF Gaussian splat primitive missing SH_DEGREE_0_COEF_0 or COLOR_0"));
    GaussianSplat& s = out.emplace_back();
    const float x = position->get(i, 0), y = position->get(i, 1), z = position->get(i, 2);
    for (int r = 0; r < 3; ++r)
      s.position[r] = world[r] * x + world[4 + r] * y + world[8 + r] * z + world[12 + r];
    s.rotation = normalize_quaternion(hamilton(parts.rotation, {rotation->get(i, 0), rotation->get(i, 1),
                                                                rotation->get(i, 2), rotation->get(i, 3)}));
    for (int a = 0; a < 3; ++a) s.scale[a] = scale_floor(scale->get(i, a)) * parts.scale[a];
    if (sh) {
      for (int c = 0; c < 3; ++c) s.color[c] = sh_dc_color(sh->get(i, c));
      s.color[3] = unit_clamp(opacity->get(i, 0));
    } else {
      for (int c = 0; c < 4; ++c) s.color[c] = unit_clamp(color->get(i, c));
    }
  }
  return {};
}

// The roots of the walk: the chosen scene's nodes, else every node that is no other node's child
// (so that a node is not reached both as a root and through its parent).
std::vector<std::uint64_t> root_nodes(const Json& document) {
  std::vector<std::uint64_t> roots;
  const std::uint64_t chosen = unsigned_or(document, "scene", 0);
  if (const Json* scenes = array_member(document, "scenes"); scenes && chosen < scenes->size()) {
    if (const Json* nodes = array_member((*scenes)[chosen], "nodes")) {
      for (const Json& v : *nodes)
        if (v.is_number_unsigned()) roots.push_back(index_value(v));
      return roots;
    }
  }
  const Json* nodes = array_member(document, "nodes");
  if (!nodes) return roots;
  std::vector<bool> is_child(nodes->size(), false);
  for (const Json& node : *nodes)
    if (const Json* children = array_member(node, "children"))
      for (const Json& c : *children)
        if (c.is_number_unsigned() && index_value(c) < nodes->size()) is_child[index_value(c)] = true;
  for (std::size_t i = 0; i < nodes->size(); ++i)
    if (!is_child[i]) roots.push_back(i);
  return roots;
}

// Walks the node trees depth first (a node's own primitives before its children's), without
// recursion, so that a deep chain of nodes cannot exhaust the stack. A node reached a second time
// is refused: through its own subtree it is a cycle, otherwise a child shared by two parents,
// which a glTF node tree never has and which could multiply the walk without bound.
SplatResult<void> walk_gltf_nodes(const Json& document, const Buffers& buffers, SplatList& out) {
  const Json* nodes = array_member(document, "nodes");
  const Json* meshes = array_member(document, "meshes");
  if (!nodes) return {};
  enum class Seen : std::uint8_t { no, on_path, done };
  std::vector<Seen> seen(nodes->size(), Seen::no);
  struct Step {
    std::uint64_t node;
    Mat4 parent;
    bool leave;  // the node's subtree is finished
  };
  std::vector<Step> stack;
  const auto roots = root_nodes(document);
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, kGltfToSplatFrame, false});
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    if (step.node >= nodes->size()) continue;
    if (step.leave) {
      seen[step.node] = Seen::done;
      continue;
    }
    const Json& node = (*nodes)[step.node];
    if (!node.is_object()) continue;
    if (seen[step.node] == Seen::on_path)
      return unexpected(
          gltf_error(fmt::format("glTF node {} is its own ancestor (a node cycle)", step.node)));
    if (seen[step.node] == Seen::done)
      return unexpected(gltf_error(
          fmt::format("glTF node {} is reached more than once; nodes must form trees", step.node)));
    seen[step.node] = Seen::on_path;
    const Mat4 world = multiply(step.parent, local_matrix(node));
    if (const Json* mesh = member(node, "mesh");
        is_index(mesh) && meshes && index_value(*mesh) < meshes->size()) {
      if (const Json* primitives = array_member((*meshes)[index_value(*mesh)], "primitives"))
        for (const Json& primitive : *primitives)
          if (auto ok = read_primitive(document, buffers, primitive, world, out); !ok) return ok;
    }
    stack.push_back({step.node, world, true});
    if (const Json* children = array_member(node, "children"))
      for (auto it = children->rbegin(); it != children->rend(); ++it)
        if (it->is_number_unsigned()) stack.push_back({index_value(*it), world, false});
  }
  return {};
}

// ---- Containers ----------------------------------------------------------------------------------------

struct GlbParts {
  std::string json;
  std::optional<std::span<const std::byte>> bin;
};

SplatResult<GlbParts> read_glb(std::span<const std::byte> file) {
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
  };
  if (file.size() < 20 || std::memcmp(file.data(), "glTF", 4) != 0)
    return unexpected(gltf_error("GLB header is invalid"));
  if (const auto version = u32(4); version != 2)
    return unexpected(gltf_error(fmt::format("GLB version {} is not supported", version)));
  std::optional<std::span<const std::byte>> json, bin;
  std::uint64_t at = 12;
  while (file.size() - at >= 8) {
    const std::uint64_t length = u32(at);
    const auto type = file.subspan(at + 4, 4);
    const std::uint64_t data = at + 8;
    if (length > file.size() - data) return unexpected(gltf_error("GLB chunk exceeds file length"));
    const auto bytes = file.subspan(data, length);
    if (std::memcmp(type.data(), "JSON", 4) == 0) json = bytes;
    if (std::memcmp(type.data(), "BIN\0", 4) == 0) bin = bytes;
    at = data + length;
  }
  if (!json) return unexpected(gltf_error("GLB missing JSON chunk"));
  GlbParts parts;
  parts.json = util::lossy_utf8(std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  while (!parts.json.empty() && parts.json.back() == '\0') parts.json.pop_back();
  while (!parts.json.empty() &&
         std::string_view(" \t\n\r\f\v").find(parts.json.back()) != std::string_view::npos)
    parts.json.pop_back();
  parts.bin = bin;
  return parts;
}

}  // namespace gltf_detail
}  // namespace

SplatResult<SplatList> decode_splat_gltf(std::span<const std::byte> file, GltfContainer container,
                                         const std::filesystem::path& path,
                                         const GltfBufferReader& read_buffer) {
  using namespace gltf_detail;
  Json document;
  Buffers buffers;
  if (container == GltfContainer::Glb) {
    auto glb = read_glb(file);
    if (!glb) return unexpected(std::move(glb.error()));
    auto parsed = json::parse_value(glb->json);
    if (!parsed) return unexpected(SplatError{"parse GLB JSON", parsed.error().to_string()});
    document = std::move(*parsed);
    if (glb->bin) buffers.views.push_back(*glb->bin);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
    if (!util::is_valid_utf8(text))
      return unexpected(SplatError{fmt::format("read glTF {}", util::lossy_utf8(path.string())),
                                   "stream did not contain valid UTF-8"});
    auto parsed = json::parse_value(text);
    if (!parsed) return unexpected(SplatError{"parse glTF JSON", parsed.error().to_string()});
    document = std::move(*parsed);
  }
  if (auto ok = load_gltf_buffers(path.parent_path(), document, buffers, read_buffer); !ok)
    return unexpected(std::move(ok.error()));
  SplatList out;
  if (auto ok = walk_gltf_nodes(document, buffers, out); !ok) return unexpected(std::move(ok.error()));
  if (out.empty())
    return unexpected(gltf_error("glTF/GLB contains no KHR_gaussian_splatting POINTS primitives"));
  return out;
}

SplatResult<SplatList> parse_splat_gltf(const std::filesystem::path& path, GltfContainer container) {
  auto bytes = platform::read_file(path);
  if (!bytes)
    return unexpected(SplatError{fmt::format("read {} {}", container == GltfContainer::Glb ? "GLB" : "glTF",
                                             util::lossy_utf8(path.string())),
                                 bytes.error()});
  // External buffers have the same cap as every other splat file, checked before they are read.
  const GltfBufferReader read_buffer =
      [](const std::filesystem::path& file) -> expected<std::string, std::string> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec && size > MAX_SPLAT_FILE_BYTES)
      return unexpected(
          fmt::format("file is too large ({} bytes, max {} bytes)", size, MAX_SPLAT_FILE_BYTES));
    return platform::read_file(file);
  };
  return decode_splat_gltf(std::as_bytes(std::span(*bytes)), container, path, read_buffer);
}

}  // namespace ostrel::gaussian_splat
