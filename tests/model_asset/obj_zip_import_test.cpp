// OBJ import (the statement forms, the number grammar, line numbers in messages) and the file
// dispatch with ZIP archives (the model choice, name confinement, the entry limits, entries
// streamed to owner-only files, and no extraction folder left behind).
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_asset/model_import.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace ostrel::model_asset {
namespace {

const std::string kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

ModelResult<ModelImport> obj(const std::string& text) { return import_obj_text(text, "m.obj", std::nullopt); }

TEST(ObjImport, ATriangleIsNormalisedWithFaceNormalsAndItsMetadata) {
  const auto r = obj(kTriangle + "f 1 2 3\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model.positions, (std::vector<Vec3>{{-0.5f, -0.5f, 0}, {0.5f, -0.5f, 0}, {-0.5f, 0.5f, 0}}));
  for (const Vec3& n : r->model.normals) EXPECT_EQ(n, (Vec3{0, 0, 1}));
  EXPECT_EQ(r->model.uvs.size(), 3u);
  EXPECT_TRUE(r->model.material_ranges.empty());
  EXPECT_EQ(r->model.material, ModelMaterial{});
  EXPECT_EQ(r->metadata.kind, "local_obj");
  EXPECT_EQ(r->metadata.source_name, "m.obj");
  EXPECT_EQ(r->metadata.diagnostics,
            (std::vector<std::string>{"Imported OBJ with 1 face(s), 3 vertices, 1 triangles"}));
}

TEST(ObjImport, FaceFormsGiveTheirTriangles) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> indices;
  };
  const std::vector<Case> cases = {
      {kTriangle + "f -3 -2 -1\n", {0, 1, 2}},
      {kTriangle + "v 1 1 0\nf 1 2 3 4\n", {0, 1, 2, 0, 2, 3}},
      {kTriangle + "vt 0 0\nvn 0 0 1\nf 1/1/1 2/2/2 3/3/3\n", {0, 1, 2}},
      {kTriangle + "f 1//1 2//2 3//3\n", {0, 1, 2}},
      {"v 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3\r\n", {0, 1, 2}},
      {"# a comment\n" + kTriangle + "usemtl red\nmtllib x.mtl\nf 1 2 3 # the face\n", {0, 1, 2}},
      {"v +1 0 0\nv 0 +1e0 0\nv 0 0 .5\nf +1 +2 +3", {0, 1, 2}},  // no final line feed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = obj(c.text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->model.indices, c.indices);
  }
}

TEST(ObjImport, RefusalsNameTheirLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kTriangle + "f 1 2\n", "OBJ face on line 4 has fewer than 3 vertices"},
      {kTriangle + "f\n", "OBJ face on line 4 has fewer than 3 vertices"},
      {kTriangle + "f 0 1 2\n", "OBJ face on line 4 uses invalid 0 vertex index"},
      {kTriangle + "f 1 2 4\n", "OBJ face on line 4 references a missing vertex"},
      {"v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0\n", "OBJ face on line 3 references a missing vertex"},
      {kTriangle + "f 1 2 -4\n", "OBJ face on line 4 references a missing vertex"},
      {kTriangle + "f 1 2 -9223372036854775808\n", "OBJ face on line 4 references a missing vertex"},
      {kTriangle + "f 1 2 /3\n", "OBJ face on line 4 has an empty vertex index"},
      {kTriangle + "f 1 2 x\n", "OBJ face on line 4 has invalid vertex index"},
      {kTriangle + "f 1 2 ++3\n", "OBJ face on line 4 has invalid vertex index"},
      {kTriangle + "f 1 2 99999999999999999999\n", "OBJ face on line 4 has invalid vertex index"},
      {"\n# c\nv 0 0\n", "OBJ vertex on line 3 is missing z"},
      {"v 0 0 nan\n", "OBJ vertex on line 1 has non-finite z"},
      {"v 0 0 1e999\n", "OBJ vertex on line 1 has non-finite z"},
      {"v 0 0 a\n", "OBJ vertex on line 1 has invalid z"},
      {"v 0x1 0 0\n", "OBJ vertex on line 1 has invalid x"},
      {"v 1.0.0 0 0\n", "OBJ vertex on line 1 has invalid x"},
      {kTriangle, "OBJ does not contain renderable triangle faces"},
      {"", "OBJ does not contain renderable triangle faces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = obj(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  const auto bad = obj("v 0 0 0\xff\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "could not read m.obj");
  EXPECT_EQ(import_obj_model("m.glb", std::nullopt).error().message, "only .obj files are supported");
}

// ---- Files by type and ZIP archives ----------------------------------------------------------------

struct ZipFixture : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path temp_root = dir / "tmp";
  ZipFixture() { std::filesystem::create_directories(temp_root); }

  ModelResult<ModelImport> import_zip(const std::vector<std::pair<std::string, std::string>>& members) {
    test::write_zip_entries(dir / "m.zip", members);
    return import_zip_model(dir / "m.zip", std::nullopt, temp_root);
  }
  bool temp_empty() const { return std::filesystem::is_empty(temp_root); }
};

const std::string kObj = kTriangle + "f 1 2 3\n";
const std::string kQuadObj = kTriangle + "v 1 1 0\nf 1 2 3 4\n";

TEST_F(ZipFixture, TheDispatchGoesByLowerCaseExtension) {
  test::write_text(dir / "MODEL.GLB", test::glb_of({test::unit_triangle()}));
  EXPECT_TRUE(import_model_file(dir / "MODEL.GLB", std::nullopt));
  for (const char* name : {"model", "model.stl", ".glb"})
    EXPECT_EQ(import_model_file(dir / name, std::nullopt).error().message,
              "only .glb, .gltf, .obj, .zip, and converted .fbx files are supported")
        << name;
  EXPECT_EQ(import_model_file(dir / "chair.FBX", std::nullopt).error().message,
            "FBX files need conversion to GLB before import");
  EXPECT_EQ(model_file_extension("model."), "");
  EXPECT_EQ(model_file_extension(".hidden"), std::nullopt);
  EXPECT_EQ(model_file_extension("a/.."), std::nullopt);
}

TEST_F(ZipFixture, TheModelIsChosenByKindThenArchiveOrder) {
  const std::string glb = test::glb_of({test::unit_triangle()});
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string source_name;
    std::uint64_t triangles;
  };
  const std::vector<Case> cases = {
      {{{"a.glb", glb}, {"b.gltf", "{\"asset\":{\"version\":\"2.0\"},\"meshes\":[{\"primitives\":[]}]}"}},
       "b.gltf",
       0},
      {{{"one.obj", kObj}, {"two.obj", kQuadObj}}, "one.obj", 1},
      {{{"q.obj", kQuadObj}, {"x/y.glb", glb}}, "y.glb", 1},
      {{{"../../evil.obj", kQuadObj}}, "evil.obj", 2},
      {{{"dir/", ""}, {"a/b/c.obj", kObj}, {"inner.zip", "PK not opened"}}, "c.obj", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_name);
    const auto r = import_zip(c.members);
    if (c.triangles == 0) {
      // The .gltf wins even though it holds nothing to draw.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "model does not contain renderable triangles");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->metadata.source_name, c.source_name);
      EXPECT_EQ(r->metadata.triangle_count, c.triangles);
    }
    EXPECT_TRUE(temp_empty());
  }
}

TEST_F(ZipFixture, FailuresLeaveNoFolderBehind) {
  auto r = import_zip({{"a.png", "x"}, {"b.txt", "y"}});
  EXPECT_EQ(r.error().message, "ZIP does not contain any .glb/.gltf/.obj model file");
  EXPECT_TRUE(temp_empty());
  r = import_zip({{"bad.obj", kTriangle + "f 1 2 9\n"}});
  EXPECT_EQ(r.error().message, "OBJ face on line 4 references a missing vertex");
  EXPECT_TRUE(temp_empty());
  test::write_text(dir / "junk.zip", "not an archive");
  r = import_zip_model(dir / "junk.zip", std::nullopt, temp_root);
  EXPECT_EQ(r.error().message, "invalid ZIP " + (dir / "junk.zip").string());
  EXPECT_EQ(import_zip_model(dir / "none.zip", std::nullopt, temp_root).error().message,
            "could not open ZIP " + (dir / "none.zip").string());
  EXPECT_TRUE(temp_empty());
}

TEST_F(ZipFixture, AThousandEntriesAreReadAndOneMoreIsRefusedBeforeAnythingIsWritten) {
  for (const std::size_t count : {1000u, 1001u}) {
    std::vector<std::pair<std::string, std::string>> members{{"m.obj", kObj}};
    for (std::size_t i = 1; i < count; ++i) members.emplace_back("f" + std::to_string(i) + ".txt", "");
    const auto r = import_zip(members);
    if (count == 1000) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      EXPECT_EQ(r.error().message, "ZIP contains too many files (1001 > max 1000)");
    }
    EXPECT_TRUE(temp_empty());
  }
}

TEST_F(ZipFixture, AnEntryIsNeverReadPastTheSizeItDeclares) {
  // A stored entry whose declared size (central directory and local header) is cut by one byte.
  test::write_zip_entries(dir / "m.zip", {{"m.obj", kObj}});
  std::string bytes = test::read_text(dir / "m.zip");
  const auto patch = [&](std::size_t at) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at, 4);
    ASSERT_EQ(size, kObj.size());
    --size;
    std::memcpy(bytes.data() + at, &size, 4);
  };
  patch(22);  // local header: uncompressed size
  const auto central = bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  patch(central + 24);
  test::write_text(dir / "m.zip", bytes);
  const auto r = import_zip_model(dir / "m.zip", std::nullopt, temp_root);
  ASSERT_FALSE(r);
  EXPECT_TRUE(temp_empty());
}

// The extraction folder lies in the system's shared temporary folder: it, its missing parents,
// every folder below it and every file it holds are the owner's alone.
TEST_F(ZipFixture, TheExtractionIsOwnerOnlyThroughout) {
  namespace fs = std::filesystem;
  test::write_zip_entries(dir / "m.zip", {{"a/b/c.obj", kObj}, {"top.txt", "x"}, {"empty/", ""}});
  const fs::path folder = temp_root / "missing-parent" / "ostrel-zip-model-test";
  const auto found = extract_model_archive(dir / "m.zip", folder);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->obj, folder / "a/b/c.obj");
  std::vector<fs::path> all{temp_root / "missing-parent", folder};
  for (const auto& e : fs::recursive_directory_iterator(folder)) all.push_back(e.path());
  ASSERT_EQ(all.size(), 6u);  // the two folders, a, a/b and the two files
  for (const fs::path& p : all) {
    const auto perms = fs::status(p).permissions() & fs::perms::all;
    if (fs::is_directory(p))
      EXPECT_EQ(perms, fs::perms::owner_all) << p;
    else
      EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
}

// Peak resident size of this process since the last reset, in bytes (Linux).
std::uint64_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// An entry is streamed to disk: extracting a member of 256 MiB (a ZIP of a few hundred KiB)
// leaves the process's peak memory about where it was.
TEST_F(ZipFixture, AnEntryIsStreamedToDiskNotHeldInMemory) {
  {
    const std::string zeros(std::size_t{256} << 20, '\0');
    test::write_zip_entries(dir / "m.zip", {{"big.bin", zeros}, {"m.obj", kObj}});
  }
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const std::uint64_t before = peak_resident_bytes();
  ASSERT_GT(before, 0u);
  const auto r = import_zip_model(dir / "m.zip", std::nullopt, temp_root);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(peak_resident_bytes() - before, std::uint64_t{32} << 20);
  EXPECT_TRUE(temp_empty());
}

TEST(ZipNames, StoredNamesAreConfinedToTheirFolder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../../a/b.obj", "a/b.obj"},       {"/a/b.obj", "a/b.obj"},         {"C:\\a\\b.obj", "a/b.obj"},
      {"\\\\srv\\share\\b.obj", "b.obj"}, {"a/./b/../c.obj", "a/b/c.obj"}, {"..", ""},
  };
  for (const auto& [stored, clean] : cases) EXPECT_EQ(clean_zip_entry_name(stored), clean) << stored;
}

}  // namespace
}  // namespace ostrel::model_asset
