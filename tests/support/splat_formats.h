// SPZ files (version 4 and the legacy gzip versions) and glTF/GLB splat scenes written by the
// tests, with their own zstd and gzip streams. The parts are plain values, so a test changes one
// of them (or the bytes after writing) and keeps the rest.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::test {

// ---- Compressed streams -------------------------------------------------------------------------

std::string zstd_frame(std::string_view data);
std::string gzip_member(std::string_view data);

// ---- SPZ -------------------------------------------------------------------------------------------

// The attribute blocks of an SPZ file, byte for byte as the file keeps them.
struct SpzContent {
  std::uint32_t count = 0;
  std::uint8_t sh_degree = 0;
  std::uint8_t fractional_bits = 12;
  std::string positions;  // 9 bytes a splat (6, three halves, in legacy version 1)
  std::string opacities;  // 1 byte a splat
  std::string colors;     // 3 bytes a splat
  std::string scales;     // 3 bytes a splat
  std::string rotations;  // 4 bytes a splat (3, x y z, in legacy versions 1 and 2)
  std::string sh;         // the spherical-harmonics block
};

// A signed 24-bit fixed-point value with `fractional_bits`, little-endian.
std::string spz_fixed24(double value, int fractional_bits);
// An IEEE half (normal numbers and zero), little-endian.
std::string spz_half(float value);
// A smallest-three rotation word: the largest component's index and the other three
// components' 10-bit fields (9-bit magnitude, sign bit 9) in the order decoding fills them
// (indices 3, 2, 1, 0 without the largest), the first in the lowest ten bits. A negative
// field sets the sign bit.
std::string spz_rotation_word(std::uint32_t largest, std::array<std::int32_t, 3> fields = {0, 0, 0});

// A version 4 file: the 32-byte header, the table of contents at 32 and one zstd frame per
// stream. `compressed` may change the compressed streams before the table is written.
std::string spz_v4_file(const SpzContent& content,
                        const std::function<void(std::vector<std::string>&)>& compressed = {});
// The uncompressed payload of a legacy file: the 16-byte header, then the blocks.
std::string spz_legacy_payload(const SpzContent& content, std::uint32_t version);

// ---- glTF and GLB ----------------------------------------------------------------------------------

// One point primitive's attribute lists; the optional colour lists are left out when empty.
struct SplatPrimitive {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> scales;
  std::vector<std::array<float, 4>> rotations;
  std::vector<float> opacities;
  std::vector<std::array<float, 3>> sh_dc;
  std::vector<std::array<float, 4>> colors;
};

// A document and its binary buffer under construction; accessors are float data in buffer 0.
struct GltfBuilder {
  nlohmann::json doc = {{"asset", {{"version", "2.0"}}}};
  std::string bin;

  // A buffer view over `bytes` (appended to bin, 4-aligned) and an accessor of `count`
  // elements of `type` and `component_type` over it; `stride` 0 leaves "byteStride" out.
  int accessor_bytes(std::string_view bytes, std::uint64_t count, const std::string& type, int component_type,
                     bool normalized = false, std::uint64_t stride = 0);
  // The same over float values.
  int accessor(std::span<const float> values, std::size_t count, const std::string& type);
  // A mesh of one point primitive ("mode" 0) with the splat attributes.
  int mesh(const SplatPrimitive& primitive);
  // A node; `extra` is merged into it (translation, children...).
  int node(const nlohmann::json& extra);
  // "buffers" [0] with its byte length (and a URI for a .gltf file).
  void finish(const std::string& uri = {});
};

// A GLB container: header, the JSON chunk (padded with spaces to 4 bytes) and, when `bin` is
// not empty, the BIN chunk.
std::string glb_file(const nlohmann::json& doc, std::string_view bin);
// The same around a JSON text as it stands.
std::string glb_file_text(std::string json, std::string_view bin);

// Red splats on a sphere of radius 2 around the origin (rows x columns of them), big enough to
// cover the walls of a room seen from its centre.
std::vector<std::array<float, 3>> red_sphere_points(int rows = 24, int columns = 48);

}  // namespace ostrel::test
