// Model files written by the tests: small GLB meshes built on GltfBuilder, and ZIP archives
// whose members come in the order given.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/splat_formats.h"

namespace ostrel::test {

// One triangle primitive's lists; empty normals leave NORMAL out, empty indices leave the index
// accessor out (a plain triangle list).
struct MeshPart {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> normals;
  std::vector<std::uint32_t> indices;
  int mode = 4;
};

// Adds a mesh of the parts (one primitive each) to the builder; its index.
int add_mesh(GltfBuilder& b, const std::vector<MeshPart>& parts);

// The triangle (0, 0, 0), (1, 0, 0), (0, 1, 0) without normals, with 16-bit indices.
MeshPart unit_triangle();
// A cube of edge 2 around the origin: 8 corners, 12 triangles wound outwards.
MeshPart box_part();

// A GLB of one scene whose one node shows a mesh of the parts.
std::string glb_of(const std::vector<MeshPart>& parts);

// Writes the members as they stand, in this order, into a ZIP archive; a name ending in "/" is a
// directory entry.
void write_zip_entries(const std::filesystem::path& file,
                       const std::vector<std::pair<std::string, std::string>>& members);

// A glTF document whose "extras" nest `depth` arrays ([[[...]]]), or `depth` objects
// ({"a":{"a":...1...}}): the shapes of a model file that would take a recursive loader down.
std::string nested_gltf_text(int depth, bool objects = false);

// The deeply nested model files a user or a published model can hand the import: as `name`
// (the extension decides the importer) with its bytes. A .gltf nested 20,000 and 200,000
// arrays deep, one of 200,000 objects, a GLB whose JSON chunk nests 20,000 arrays, and a small
// ZIP whose .gltf member does.
struct NestedModelCase {
  std::string name;
  std::string bytes;
};
std::vector<NestedModelCase> nested_model_cases();

}  // namespace ostrel::test
