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

}  // namespace ostrel::test
