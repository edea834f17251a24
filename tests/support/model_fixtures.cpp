#include "support/model_fixtures.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "util/uuid.h"

namespace ostrel::test {

namespace {

std::string float_bytes(const std::vector<std::array<float, 3>>& list) {
  std::string out(list.size() * 12, '\0');
  for (std::size_t i = 0; i < list.size(); ++i) std::memcpy(out.data() + i * 12, list[i].data(), 12);
  return out;
}

}  // namespace

int add_mesh(GltfBuilder& b, const std::vector<MeshPart>& parts) {
  nlohmann::json primitives = nlohmann::json::array();
  for (const MeshPart& p : parts) {
    nlohmann::json attributes;
    attributes["POSITION"] = b.accessor_bytes(float_bytes(p.positions), p.positions.size(), "VEC3", 5126);
    if (!p.normals.empty())
      attributes["NORMAL"] = b.accessor_bytes(float_bytes(p.normals), p.normals.size(), "VEC3", 5126);
    nlohmann::json prim = {{"attributes", attributes}, {"mode", p.mode}};
    if (!p.indices.empty()) {
      std::string bytes;
      for (std::uint32_t i : p.indices) bytes.append(reinterpret_cast<const char*>(&i), 4);
      prim["indices"] = b.accessor_bytes(bytes, p.indices.size(), "SCALAR", 5125);
    }
    primitives.push_back(prim);
  }
  b.doc["meshes"].push_back({{"primitives", primitives}});
  return static_cast<int>(b.doc["meshes"].size() - 1);
}

MeshPart unit_triangle() { return MeshPart{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {0, 1, 2}}; }

MeshPart box_part() {
  MeshPart p;
  p.positions = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                 {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  p.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
               3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
  return p;
}

std::string glb_of(const std::vector<MeshPart>& parts) {
  GltfBuilder b;
  const int mesh = add_mesh(b, parts);
  const int node = b.node({{"mesh", mesh}});
  b.doc["scenes"] = nlohmann::json::array({{{"nodes", {node}}}});
  b.finish();
  return glb_file(b.doc, b.bin);
}

void write_zip_entries(const std::filesystem::path& file,
                       const std::vector<std::pair<std::string, std::string>>& members) {
  int code = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("zip fixture: cannot create " + file.string());
  for (const auto& [name, bytes] : members) {
    if (!name.empty() && name.back() == '/') {
      if (zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        zip_discard(z);
        throw std::runtime_error("zip fixture: cannot add " + name);
      }
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip fixture: cannot add " + name);
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    throw std::runtime_error("zip fixture: cannot write " + file.string());
  }
}

std::string nested_gltf_text(int depth, bool objects) {
  const auto n = static_cast<std::size_t>(depth);
  std::string out = R"({"asset":{"version":"2.0"},"extras":)";
  if (objects) {
    out.reserve(out.size() + n * 6 + 2);
    for (std::size_t i = 0; i < n; ++i) out += R"({"a":)";
    out += '1';
    out.append(n, '}');
  } else {
    out.append(n, '[');
    out.append(n, ']');
  }
  return out + "}";
}

std::vector<NestedModelCase> nested_model_cases() {
  const std::string deep = nested_gltf_text(20000);
  std::vector<std::pair<std::string, std::string>> members{{"deep/scene.gltf", deep}};
  const auto zip =
      std::filesystem::temp_directory_path() / ("ostrel-nested-model-" + Uuid::new_v4().to_string() + ".zip");
  write_zip_entries(zip, members);
  std::ifstream in(zip, std::ios::binary);
  std::string zip_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(zip);
  return {
      {"arrays-20000.gltf", deep},
      {"arrays-200000.gltf", nested_gltf_text(200000)},
      {"objects-200000.gltf", nested_gltf_text(200000, true)},
      {"arrays-20000.glb", glb_file_text(deep, {})},
      {"arrays-20000.zip", std::move(zip_bytes)},
  };
}

}  // namespace ostrel::test
