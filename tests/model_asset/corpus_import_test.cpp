// Model files by other authors (Debian's assimp test models): every OBJ, GLB and self-contained
// .gltf imports or gets one of the import's own messages, each .gltf folder zipped does the
// same, the two-cylinder engine gives its known counts, and OBJ counts match tinyobjloader's
// where both accept a file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifdef OSTREL_HAVE_TINYOBJLOADER
#include <tiny_obj_loader.h>
#endif

#include "model_asset/model_import.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace ostrel::model_asset {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = "/usr/share/assimp/models";

// The start of every message the importers give.
const std::vector<std::string> kMessages = {
    "only .",
    "could not read ",
    "external glTF ",
    "embedded image data exceeds",
    "animations are not supported",
    "skins are not supported",
    "could not import buffers for ",
    "could not import images for ",
    "decoded buffers exceed",
    "decoded material images exceed",
    "model has too many",
    "only triangle primitives",
    "morph targets are not supported",
    "mesh primitive is missing positions",
    "mesh index out of bounds",
    "model does not contain renderable triangles",
    "triangle index count is invalid",
    "model contains non-finite vertex positions",
    "the node hierarchy of ",
    "OBJ ",
    "ZIP ",
    "invalid ZIP ",
    "could not open ZIP ",
};

bool known_message(const std::string& m) {
  // "<file> needs the glTF extension <name>, which this program does not read"
  if (m.find(" needs the glTF extension ") != std::string::npos &&
      m.ends_with(", which this program does not read"))
    return true;
  return std::any_of(kMessages.begin(), kMessages.end(),
                     [&](const std::string& k) { return m.starts_with(k); });
}

std::vector<fs::path> corpus_files(const std::vector<std::string>& extensions) {
  std::vector<fs::path> out;
  if (!fs::is_directory(kCorpus)) return out;
  for (const auto& e : fs::recursive_directory_iterator(kCorpus)) {
    if (!e.is_regular_file()) continue;
    const auto ext = model_file_extension(e.path());
    if (ext && std::find(extensions.begin(), extensions.end(), *ext) != extensions.end())
      out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether every buffer and image of the .gltf is embedded.
bool self_contained(const fs::path& gltf) {
  std::ifstream in(gltf);
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) return true;
  for (const char* key : {"buffers", "images"})
    if (doc.contains(key) && doc[key].is_array())
      for (const auto& item : doc[key])
        if (item.is_object() && item.contains("uri") && item["uri"].is_string() &&
            !item["uri"].get<std::string>().starts_with("data:"))
          return false;
  return true;
}

void expect_imports_or_refuses(const ModelResult<ModelImport>& r, const fs::path& file, int& imported) {
  if (r) {
    ++imported;
    EXPECT_EQ(r->model.positions.size(), r->metadata.vertex_count) << file;
    EXPECT_EQ(r->model.normals.size(), r->model.positions.size()) << file;
    EXPECT_EQ(r->model.indices.size() % 3, 0u) << file;
    for (const auto i : r->model.indices) ASSERT_LT(i, r->model.positions.size()) << file;
  } else {
    EXPECT_TRUE(known_message(r.error().message)) << file << ": " << r.error().text();
  }
}

TEST(ModelCorpus, EveryFileImportsOrGetsAnImportMessageAndLeavesNoFolder) {
  const auto files = corpus_files({"obj", "glb", "gltf"});
  if (files.empty()) GTEST_SKIP() << "the assimp test models (assimp-testmodels) are not installed";
  test::TempDir dir;
  int imported = 0, zipped = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    if (model_file_extension(file) == "gltf" && !self_contained(file)) {
      // The folder as an archive: the .gltf finds its separate files next to it.
      std::vector<std::pair<std::string, std::string>> members;
      for (const auto& e : fs::recursive_directory_iterator(file.parent_path()))
        if (e.is_regular_file())
          members.emplace_back(fs::relative(e.path(), file.parent_path()).string(),
                               test::read_text(e.path()));
      // Only this .gltf may be the model: other .gltf files of the folder stay out.
      std::erase_if(members, [&](const auto& m) {
        return model_file_extension(m.first) == "gltf" && m.first != file.filename().string();
      });
      test::write_zip_entries(dir / "folder.zip", members);
      expect_imports_or_refuses(import_zip_model(dir / "folder.zip", std::nullopt, dir.path()), file, zipped);
      fs::remove(dir / "folder.zip");
    } else {
      expect_imports_or_refuses(import_model_file(file, std::nullopt), file, imported);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
  EXPECT_GT(imported, 20);
  EXPECT_GT(zipped, 5);
}

TEST(ModelCorpus, TheTwoCylinderEngineHasItsKnownCounts) {
  const fs::path engine = kCorpus / "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb";
  if (!fs::exists(engine)) GTEST_SKIP() << "the assimp test models (assimp-testmodels) are not installed";
  const auto r = import_model_file(engine, std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->metadata.vertex_count, 84657u);
  EXPECT_EQ(r->metadata.triangle_count, 121496u);
  EXPECT_EQ(r->metadata.diagnostics.at(0), "Imported 115 primitive(s), 84657 vertices, 121496 triangles");
}

#ifdef OSTREL_HAVE_TINYOBJLOADER
TEST(ModelCorpus, ObjCountsMatchTinyobjloaderWhereBothAccept) {
  const auto files = corpus_files({"obj"});
  if (files.empty()) GTEST_SKIP() << "the assimp test models (assimp-testmodels) are not installed";
  int compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const auto ours = import_model_file(file, std::nullopt);
    tinyobj::ObjReaderConfig config;
    // Its own triangulation clips ears and drops parts of concave faces; the Part fans every face into
    // its corner count less two, so the faces are compared untriangulated.
    config.triangulate = false;
    config.mtl_search_path = file.parent_path().string();
    tinyobj::ObjReader reader;
    if (!ours || !reader.ParseFromFile(file.string(), config)) continue;
    // This file's one face line is longer than tinyobjloader reads a line: it keeps only its start.
    if (file.filename() == "box_longline.obj") continue;
    std::uint64_t triangles = 0;
    for (const auto& shape : reader.GetShapes())
      for (const auto corners : shape.mesh.num_face_vertices) triangles += corners >= 3 ? corners - 2u : 0u;
    EXPECT_EQ(ours->metadata.vertex_count, reader.GetAttrib().vertices.size() / 3);
    EXPECT_EQ(ours->metadata.triangle_count, triangles);
    ++compared;
  }
  EXPECT_GT(compared, 10);
}
#endif

}  // namespace
}  // namespace ostrel::model_asset
