#include "support/splat_formats.h"

#include <zlib.h>
#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ostrel::test {

namespace {

template <class T>
void append_le(std::string& out, T value) {
  char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  out.append(b, sizeof(T));
}

}  // namespace

std::string zstd_frame(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string gzip_member(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

std::string spz_fixed24(double value, int fractional_bits) {
  const auto v = static_cast<std::int32_t>(std::lround(std::ldexp(value, fractional_bits)));
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<char>(u & 0xff), static_cast<char>(u >> 8 & 0xff), static_cast<char>(u >> 16 & 0xff)};
}

std::string spz_half(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = bits >> 16 & 0x8000u;
  const std::int32_t exponent = static_cast<std::int32_t>(bits >> 23 & 0xff) - 127 + 15;
  std::uint16_t h = static_cast<std::uint16_t>(sign);
  if (value != 0.0f)
    h = static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(exponent) << 10 | (bits >> 13 & 0x3ff));
  std::string out;
  append_le(out, h);
  return out;
}

std::string spz_rotation_word(std::uint32_t largest, std::array<std::int32_t, 3> fields) {
  std::uint32_t word = largest << 30;
  for (int i = 0; i < 3; ++i) {
    const std::int32_t f = fields[i];
    const std::uint32_t field = static_cast<std::uint32_t>(std::abs(f)) | (f < 0 ? 0x200u : 0u);
    word |= field << (10 * i);
  }
  std::string out;
  append_le(out, word);
  return out;
}

std::string spz_v4_file(const SpzContent& c,
                        const std::function<void(std::vector<std::string>&)>& compressed) {
  std::vector<std::string> raw{c.positions, c.opacities, c.colors, c.scales, c.rotations};
  if (c.sh_degree > 0) raw.push_back(c.sh);
  std::vector<std::string> packed;
  for (const auto& s : raw) packed.push_back(zstd_frame(s));
  if (compressed) compressed(packed);
  std::string out;
  append_le<std::uint32_t>(out, 0x5053474E);
  append_le<std::uint32_t>(out, 4);
  append_le<std::uint32_t>(out, c.count);
  out.push_back(static_cast<char>(c.sh_degree));
  out.push_back(static_cast<char>(c.fractional_bits));
  out.push_back('\0');
  out.push_back(static_cast<char>(raw.size()));
  append_le<std::uint32_t>(out, 32);
  out.append(12, '\0');
  for (std::size_t k = 0; k < raw.size(); ++k) {
    append_le<std::uint64_t>(out, packed[k].size());
    append_le<std::uint64_t>(out, raw[k].size());
  }
  for (const auto& p : packed) out += p;
  return out;
}

std::string spz_legacy_payload(const SpzContent& c, std::uint32_t version) {
  std::string out;
  append_le<std::uint32_t>(out, 0x5053474E);
  append_le<std::uint32_t>(out, version);
  append_le<std::uint32_t>(out, c.count);
  out.push_back(static_cast<char>(c.sh_degree));
  out.push_back(static_cast<char>(c.fractional_bits));
  out.append(2, '\0');
  out += c.positions + c.opacities + c.colors + c.scales + c.rotations + c.sh;
  return out;
}

int GltfBuilder::accessor_bytes(std::string_view bytes, std::uint64_t count, const std::string& type,
                                int component_type, bool normalized, std::uint64_t stride) {
  while (bin.size() % 4) bin.push_back('\0');
  nlohmann::json view = {{"buffer", 0}, {"byteOffset", bin.size()}, {"byteLength", bytes.size()}};
  if (stride) view["byteStride"] = stride;
  bin += bytes;
  doc["bufferViews"].push_back(view);
  nlohmann::json a = {{"bufferView", doc["bufferViews"].size() - 1},
                      {"componentType", component_type},
                      {"count", count},
                      {"type", type}};
  if (normalized) a["normalized"] = true;
  doc["accessors"].push_back(a);
  return static_cast<int>(doc["accessors"].size() - 1);
}

int GltfBuilder::accessor(std::span<const float> values, std::size_t count, const std::string& type) {
  std::string bytes;
  for (float v : values) append_le(bytes, v);
  return accessor_bytes(bytes, count, type, 5126);
}

int GltfBuilder::mesh(const SplatPrimitive& p) {
  const auto flat = [](const auto& list) {
    std::vector<float> out;
    for (const auto& e : list) out.insert(out.end(), e.begin(), e.end());
    return out;
  };
  nlohmann::json attributes;
  attributes["POSITION"] = accessor(flat(p.positions), p.positions.size(), "VEC3");
  attributes["KHR_gaussian_splatting:SCALE"] = accessor(flat(p.scales), p.scales.size(), "VEC3");
  attributes["KHR_gaussian_splatting:ROTATION"] = accessor(flat(p.rotations), p.rotations.size(), "VEC4");
  attributes["KHR_gaussian_splatting:OPACITY"] = accessor(p.opacities, p.opacities.size(), "SCALAR");
  if (!p.sh_dc.empty())
    attributes["KHR_gaussian_splatting:SH_DEGREE_0_COEF_0"] = accessor(flat(p.sh_dc), p.sh_dc.size(), "VEC3");
  if (!p.colors.empty()) attributes["COLOR_0"] = accessor(flat(p.colors), p.colors.size(), "VEC4");
  doc["meshes"].push_back({{"primitives",
                            {{{"mode", 0},
                              {"attributes", attributes},
                              {"extensions", {{"KHR_gaussian_splatting", nlohmann::json::object()}}}}}}});
  return static_cast<int>(doc["meshes"].size() - 1);
}

int GltfBuilder::node(const nlohmann::json& extra) {
  nlohmann::json n = nlohmann::json::object();
  n.update(extra);
  doc["nodes"].push_back(n);
  return static_cast<int>(doc["nodes"].size() - 1);
}

void GltfBuilder::finish(const std::string& uri) {
  nlohmann::json buffer = {{"byteLength", bin.size()}};
  if (!uri.empty()) buffer["uri"] = uri;
  doc["buffers"] = nlohmann::json::array({buffer});
}

std::string glb_file(const nlohmann::json& doc, std::string_view bin) {
  return glb_file_text(doc.dump(), bin);
}

std::string glb_file_text(std::string json, std::string_view bin) {
  while (json.size() % 4) json.push_back(' ');
  std::string chunks;
  append_le<std::uint32_t>(chunks, static_cast<std::uint32_t>(json.size()));
  chunks += "JSON" + json;
  if (!bin.empty()) {
    std::string padded(bin);
    while (padded.size() % 4) padded.push_back('\0');
    append_le<std::uint32_t>(chunks, static_cast<std::uint32_t>(padded.size()));
    chunks += std::string("BIN\0", 4) + padded;
  }
  std::string out = "glTF";
  append_le<std::uint32_t>(out, 2);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(12 + chunks.size()));
  return out + chunks;
}

std::vector<std::array<float, 3>> red_sphere_points(int rows, int columns) {
  std::vector<std::array<float, 3>> out;
  for (int r = 0; r < rows; ++r) {
    const double lat = -1.45 + 2.9 * r / (rows - 1);
    for (int c = 0; c < columns; ++c) {
      const double lon = 2.0 * M_PI * c / columns;
      out.push_back({static_cast<float>(2.0 * std::cos(lat) * std::sin(lon)),
                     static_cast<float>(2.0 * std::sin(lat)),
                     static_cast<float>(-2.0 * std::cos(lat) * std::cos(lon))});
    }
  }
  return out;
}

}  // namespace ostrel::test
