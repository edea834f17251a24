// The meshes of a loaded glTF document: every primitive of every mesh instance appended to one
// model's lists (positions placed by the instance's world matrix, directions turned by its normal
// matrix), the drawable model checked and normalised, then described.
#include <algorithm>

#include <fmt/format.h>

#include "model_asset/gltf_parts.h"
#include "model_asset/import_support.h"

namespace ostrel::model_asset::gltf {
namespace fs = std::filesystem;

namespace {

// Step 4: the mesh instances of every scene; every mesh once, in place, when no scene places one.
expected<std::vector<MeshInstance>, ModelError> scene_mesh_instances(const tinygltf::Model& model,
                                                                     const std::string& shown) {
  std::vector<MeshInstance> instances;
  std::size_t visits = 0;
  for (const auto& scene : model.scenes)
    for (const int root : scene.nodes)
      if (auto walked = collect_node_instances(model, root, kIdentity, instances, visits, shown); !walked)
        return unexpected(std::move(walked.error()));
  if (instances.empty())
    for (std::size_t m = 0; m < model.meshes.size(); ++m)
      instances.push_back({static_cast<std::uint32_t>(m), kIdentity});
  return instances;
}

// The lists are sized once from what the accessors declare (within the limits), so that they
// are not copied as they grow.
void reserve_model_lists(const tinygltf::Model& model, const std::vector<MeshInstance>& instances,
                         ImportedModel& out) {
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
}

// Appends the primitives of the mesh instances to one model's lists, one primitive at a time,
// with the component types the document allows and what had to be read before it could be
// appended kept from primitive to primitive.
class PrimitiveAppender {
 public:
  PrimitiveAppender(const tinygltf::Model& model, const std::vector<GltfImagePixels>& images,
                    ImportedModel& out)
      : model_(model), images_(images), out_(out) {
    // The integer attribute forms are glTF only where the file declares KHR_mesh_quantization.
    const auto declares = [&](const std::vector<std::string>& names) {
      return std::find(names.begin(), names.end(), "KHR_mesh_quantization") != names.end();
    };
    const bool quantized = declares(model.extensionsUsed) || declares(model.extensionsRequired);
    point_types_ = quantized ? quantized_point_types : float_only;
    direction_types_ = quantized ? quantized_direction_types : float_only;
    uv_types_ = quantized ? quantized_point_types : texcoord_types;
  }

  // One primitive of an instance placed by `world`, its directions turned by `nm`.
  expected<void, ModelError> append(const tinygltf::Primitive& prim, const Mat4& world, const Mat3& nm) {
    if (++primitives > kMaxModelPrimitives)
      return unexpected(import_error("model has too many primitives (max 256)"));
    if (prim.mode != TINYGLTF_MODE_TRIANGLES && prim.mode != -1)
      return unexpected(import_error("only triangle primitives are supported"));
    if (!prim.targets.empty()) return unexpected(import_error("morph targets are not supported"));
    const auto positions =
        attribute_elements<3>(model_, prim, "POSITION", point_types_, std::nullopt, read3_, positions_in_);
    if (!positions) return unexpected(import_error("mesh primitive is missing positions"));
    if (positions->count == 0) return {};
    const std::size_t count = positions->count;
    const std::size_t base = out_.positions.size();
    const auto normals =
        attribute_elements<3>(model_, prim, "NORMAL", direction_types_, count, read3_, normals_in_);
    const auto uvs = attribute_elements<2>(model_, prim, "TEXCOORD_0", uv_types_, count, read2_, uvs_in_);
    const auto tangents =
        attribute_elements<4>(model_, prim, "TANGENT", direction_types_, count, read4_, tangents_in_);
    if (base + count > kMaxModelVertices)
      return unexpected(import_error("model has too many vertices (max 1000000)"));
    // One list at a time, each element read once, straight from its buffer where it can be.
    append_points(out_.positions, *positions, world, bounds);
    if (normals) {
      append_unit_directions(out_.normals, *normals, nm, normal_tally);
    } else {
      append_copies(out_.normals, count, Vec3{0.0f, 0.0f, 0.0f});
      normal_tally.any_zero = true;
    }
    if (uvs)
      append_uvs(out_.uvs, *uvs);
    else
      append_copies(out_.uvs, count, std::array<float, 2>{0.0f, 0.0f});
    if (tangents)
      append_tangents(out_.tangents, *tangents, nm);
    else
      append_copies(out_.tangents, count, std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f});
    ModelMaterial material = primitive_material(model_, images_, prim.material);
    if (!have_material_) {
      out_.material = clone_model_material(material);
      have_material_ = true;
    }
    return append_primitive_indices(prim, base, count, std::move(material));
  }

  PointBounds bounds;
  DirectionTally normal_tally;
  std::size_t primitives = 0;

 private:
  // The primitive's indices (its vertices in order when it has none), checked against its
  // `count` vertices from `base`, and their material range.
  expected<void, ModelError> append_primitive_indices(const tinygltf::Primitive& prim, std::size_t base,
                                                      std::size_t count, ModelMaterial material) {
    const std::size_t first = out_.indices.size();
    const std::size_t declared = prim.indices >= 0 ? accessor_count(model_, prim.indices) : 0;
    if (prim.indices >= 0 && index_accessor_readable(model_, prim.indices) &&
        first + declared > kMaxModelIndices)
      return unexpected(import_error("model has too many indices (max 3000000)"));
    const auto largest = prim.indices >= 0
                             ? append_indices(model_, prim.indices, base, out_.indices, indices_in_)
                             : std::nullopt;
    if (largest) {
      if (out_.indices.size() > first && *largest >= count)
        return unexpected(import_error("mesh index out of bounds for primitive positions"));
    } else {
      if (first + count > kMaxModelIndices)
        return unexpected(import_error("model has too many indices (max 3000000)"));
      append_index_run(out_.indices, static_cast<std::uint32_t>(base), count);
    }
    const std::size_t appended = out_.indices.size() - first;
    if (appended > 0)
      out_.material_ranges.push_back(
          {std::move(material), static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(appended)});
    return {};
  }

  const tinygltf::Model& model_;
  const std::vector<GltfImagePixels>& images_;
  ImportedModel& out_;
  ComponentRule point_types_ = float_only;
  ComponentRule direction_types_ = float_only;
  ComponentRule uv_types_ = texcoord_types;
  bool have_material_ = false;
  std::vector<std::array<double, 3>> read3_;
  std::vector<std::array<double, 2>> read2_;
  std::vector<std::array<double, 4>> read4_;
  std::vector<std::array<double, 1>> indices_in_;
  std::vector<std::array<float, 3>> positions_in_, normals_in_;
  std::vector<std::array<float, 2>> uvs_in_;
  std::vector<std::array<float, 4>> tangents_in_;
};

// Step 8: what makes a drawable model, then the normalisation.
expected<void, ModelError> finish_geometry(ImportedModel& out, const PointBounds& bounds,
                                           const DirectionTally& normal_tally) {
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
  return {};
}

// Step 9: the import's metadata and diagnostics, and the model's own id.
ModelImport describe_import(ImportedModel out, const fs::path& path, std::optional<std::string> source_name,
                            std::size_t primitives) {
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

}  // namespace

// Steps 3 to 9 over a loaded document.
ModelResult<ModelImport> extract_gltf_meshes(const tinygltf::Model& model,
                                             const std::vector<GltfImagePixels>& images, const fs::path& path,
                                             std::optional<std::string> source_name) {
  auto instances = scene_mesh_instances(model, shown_path(path));
  if (!instances) return unexpected(std::move(instances.error()));
  ImportedModel out;
  reserve_model_lists(model, *instances, out);
  PrimitiveAppender appender(model, images, out);
  for (const MeshInstance& inst : *instances) {
    const Mat3 nm = normal_matrix(inst.world);
    for (const auto& prim : model.meshes[inst.mesh].primitives)
      if (auto appended = appender.append(prim, inst.world, nm); !appended)
        return unexpected(std::move(appended.error()));
  }
  if (auto finished = finish_geometry(out, appender.bounds, appender.normal_tally); !finished)
    return unexpected(std::move(finished.error()));
  return describe_import(std::move(out), path, std::move(source_name), appender.primitives);
}

}  // namespace ostrel::model_asset::gltf
