// The accessor reader of the glTF import: every range checked against its buffer view and the
// view against its buffer before a byte is read, sparse substitutions applied, dense float lists
// read where they lie.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "model_asset/gltf_parts.h"

namespace ostrel::model_asset::gltf {

namespace {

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

}  // namespace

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

template std::optional<FloatElements> attribute_elements<2>(const tinygltf::Model&,
                                                            const tinygltf::Primitive&, const char*,
                                                            ComponentRule, std::optional<std::size_t>,
                                                            std::vector<std::array<double, 2>>&,
                                                            std::vector<std::array<float, 2>>&);
template std::optional<FloatElements> attribute_elements<3>(const tinygltf::Model&,
                                                            const tinygltf::Primitive&, const char*,
                                                            ComponentRule, std::optional<std::size_t>,
                                                            std::vector<std::array<double, 3>>&,
                                                            std::vector<std::array<float, 3>>&);
template std::optional<FloatElements> attribute_elements<4>(const tinygltf::Model&,
                                                            const tinygltf::Primitive&, const char*,
                                                            ComponentRule, std::optional<std::size_t>,
                                                            std::vector<std::array<double, 4>>&,
                                                            std::vector<std::array<float, 4>>&);

bool index_accessor_readable(const tinygltf::Model& model, int index) {
  return accessor_view<1>(model, index, index_types).has_value();
}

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

}  // namespace ostrel::model_asset::gltf
