// Feeds nested documents to the model import through the entry point the import routes call,
// the dispatch by file name. The input is a recipe rather than the file: its first byte picks the
// container (a .gltf, a GLB's JSON chunk, or the .gltf member of a ZIP), and each further pair of
// bytes opens a run of one kind of bracket ("[", {"a": or {"extras":) up to 4096 levels long, so
// short inputs reach the depths (tens and hundreds of thousands of levels) that take a recursive
// parser down. Whatever the depth, the import answers with a value and never crashes.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_fuzz_file.h"

namespace {

// A glTF document whose "extras" hold the nest the recipe spells, closed again level by level.
std::string nested_document(const std::uint8_t* data, std::size_t size) {
  static constexpr const char* kOpeners[] = {"[", R"({"a":)", R"({"extras":)", R"([1,)"};
  std::string out = R"({"asset":{"version":"2.0"},"meshes":[],"extras":)";
  std::vector<char> closers;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const int kind = data[i] & 3;
    const std::size_t run = (std::size_t{data[i]} >> 2 << 8 | data[i + 1]) % 4096 + 1;
    for (std::size_t k = 0; k < run; ++k) {
      out += kOpeners[kind];
      closers.push_back(kind == 0 || kind == 3 ? ']' : '}');
    }
  }
  out += "0";
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
  return out + "}";
}

std::string glb_of(std::string json) {
  while (json.size() % 4 != 0) json.push_back(' ');
  const auto le32 = [](std::string& s, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) s.push_back(static_cast<char>(v >> (8 * b) & 0xFF));
  };
  std::string out = "glTF";
  le32(out, 2);
  le32(out, static_cast<std::uint32_t>(20 + json.size()));
  le32(out, static_cast<std::uint32_t>(json.size()));
  out += "JSON";
  return out + json;
}

// A ZIP holding the document as its one model member.
bool write_zip(const std::filesystem::path& path, const std::string& member) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) return false;
  zip_source_t* src = zip_source_buffer(z, member.data(), member.size(), 0);
  if (src == nullptr || zip_file_add(z, "model/scene.gltf", src, ZIP_FL_OVERWRITE) < 0) {
    if (src != nullptr) zip_source_free(src);
    zip_discard(z);
    return false;
  }
  return zip_close(z) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  if (size == 0) return 0;
  const std::string doc = nested_document(data + 1, size - 1);
  std::filesystem::path path;
  switch (data[0] % 3) {
    case 0:
      path = fuzz::write_input("model.gltf", reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size());
      break;
    case 1: {
      const std::string glb = glb_of(doc);
      path = fuzz::write_input("model.glb", reinterpret_cast<const std::uint8_t*>(glb.data()), glb.size());
      break;
    }
    default:
      path = fuzz::fuzz_folder() / "model.zip";
      if (!write_zip(path, doc)) std::abort();
      break;
  }
  // No document of this shape holds a mesh, so every import is refused, by depth or otherwise.
  if (model_asset::import_model_file(path, std::nullopt)) std::abort();
  return 0;
}
