// What the files of the glTF import share inside the area. The import reads in this order: the
// document and its checks (gltf_document.cpp), the loader with its file callbacks
// (gltf_import.cpp), the images and materials (gltf_materials.cpp), the accessors
// (gltf_accessors.cpp), the node walk (gltf_scene.cpp), then the meshes (gltf_meshes.cpp).
#pragma once
#include <tiny_gltf.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model_asset/model_import.h"
#include "model_asset/vertex_lists.h"

namespace ostrel::model_asset::gltf {

// ---- The document ---------------------------------------------------------------------------------

bool is_glb(std::string_view bytes);

// The document's JSON text: the first chunk of a GLB, or the whole text file.
expected<std::string_view, std::string> document_json(std::string_view bytes);

// A file that requires an extension this importer does not read is refused, naming the extension
// and `file_name`, the user's file.
expected<void, ModelError> check_required_extensions(const nlohmann::json& doc, std::string_view file_name);

// External references (direct files only), embedded image sizes, animations and skins, in that
// order.
expected<void, ModelError> check_document(const nlohmann::json& doc, bool archive_member);

// Whether the checks before loading can refuse the document: it names required extensions,
// buffer or image addresses, images, animations or skins, or escapes characters (which could
// spell any of those names).
bool needs_document_checks(std::string_view json_text);

// ---- The loader's state, images and materials --------------------------------------------------

// What the loader's callbacks share: where separate files may come from, what they refused, and
// the images as they were stored (still encoded), by image index.
struct LoadContext {
  std::optional<std::filesystem::path> root;  // canonical extraction folder; none: no separate files at all
  std::vector<std::string> refusals;
  std::vector<std::optional<std::vector<std::uint8_t>>> encoded;
};

// Every image read, its decoded size from its header, the total checked, then each decoded to
// RGBA8. `shown` is the file as messages name it.
ModelResult<std::vector<GltfImagePixels>> decode_images(const tinygltf::Model& model, LoadContext& ctx,
                                                        const std::string& shown);

// The material of a primitive (the glTF default for an index that names none), its textures
// converted from the decoded images.
ModelMaterial primitive_material(const tinygltf::Model& model, const std::vector<GltfImagePixels>& images,
                                 int material_index);

// Whether a range's material can show anything but full opacity.
bool range_has_alpha(const MaterialRange& range);

// ---- Accessors ------------------------------------------------------------------------------------

// Which component types (and normalisation) an attribute may have.
using ComponentRule = bool (*)(int type, bool normalized);
bool float_only(int type, bool normalized);
bool texcoord_types(int type, bool normalized);
// With KHR_mesh_quantization (plain integer attributes, no decoder): positions and texture
// coordinates of any 8- or 16-bit form, normals and tangents as normalised signed 8 or 16 bits.
bool quantized_point_types(int type, bool normalized);
bool quantized_direction_types(int type, bool normalized);
bool index_types(int type, bool normalized);

// An attribute of the primitive with as many elements as it has positions (when `expected_count`
// is given); none when it is missing, unreadable or of another count. A dense float list is read
// where it lies in its buffer; anything else (other component types, sparse, no buffer view) is
// read into `read` first and kept as floats in `scratch`. Made for 2, 3 and 4 components.
template <int N>
std::optional<FloatElements> attribute_elements(const tinygltf::Model& model, const tinygltf::Primitive& prim,
                                                const char* name, ComponentRule allowed,
                                                std::optional<std::size_t> expected_count,
                                                std::vector<std::array<double, N>>& read,
                                                std::vector<std::array<float, N>>& scratch);
extern template std::optional<FloatElements> attribute_elements<2>(const tinygltf::Model&,
                                                                   const tinygltf::Primitive&, const char*,
                                                                   ComponentRule, std::optional<std::size_t>,
                                                                   std::vector<std::array<double, 2>>&,
                                                                   std::vector<std::array<float, 2>>&);
extern template std::optional<FloatElements> attribute_elements<3>(const tinygltf::Model&,
                                                                   const tinygltf::Primitive&, const char*,
                                                                   ComponentRule, std::optional<std::size_t>,
                                                                   std::vector<std::array<double, 3>>&,
                                                                   std::vector<std::array<float, 3>>&);
extern template std::optional<FloatElements> attribute_elements<4>(const tinygltf::Model&,
                                                                   const tinygltf::Primitive&, const char*,
                                                                   ComponentRule, std::optional<std::size_t>,
                                                                   std::vector<std::array<double, 4>>&,
                                                                   std::vector<std::array<float, 4>>&);

// Whether the accessor `index` is a readable index list (its form and ranges checked).
bool index_accessor_readable(const tinygltf::Model& model, int index);

// Appends a primitive's indices, each plus `base`, to `out`. None (and nothing appended) when the
// accessor cannot be read; else the largest index read.
std::optional<std::uint32_t> append_indices(const tinygltf::Model& model, int index, std::size_t base,
                                            std::vector<std::uint32_t>& out,
                                            std::vector<std::array<double, 1>>& scratch);

// The number of elements of an accessor, 0 for an index that names none.
std::size_t accessor_count(const tinygltf::Model& model, int index);

// ---- The node walk --------------------------------------------------------------------------------

inline constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

struct MeshInstance {
  std::uint32_t mesh = 0;
  Mat4 world = kIdentity;
};

// The node `root` and its subtree, depth first, the node before its children: each node that has
// a mesh gives an instance in `out`. Iterative, so a deep chain cannot exhaust the stack; a child
// that is one of its own ancestors, or a walk past the visit budget (`visits` counts across
// walks), refuses the file.
expected<void, ModelError> collect_node_instances(const tinygltf::Model& model, int root, const Mat4& parent,
                                                  std::vector<MeshInstance>& out, std::size_t& visits,
                                                  const std::string& shown);

// Row-major 3 x 3: the upper-left of the inverse's transpose, or of the matrix itself when it
// cannot be inverted.
Mat3 normal_matrix(const Mat4& world);

// ---- The meshes -----------------------------------------------------------------------------------

// The model of a loaded document: its meshes placed by the scenes, checked, normalised and
// described.
ModelResult<ModelImport> extract_gltf_meshes(const tinygltf::Model& model,
                                             const std::vector<GltfImagePixels>& images,
                                             const std::filesystem::path& path,
                                             std::optional<std::string> source_name);

}  // namespace ostrel::model_asset::gltf
