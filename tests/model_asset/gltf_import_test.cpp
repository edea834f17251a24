// glTF import on files the tests write: the normalised mesh, the node walk, the primitive rules,
// the refusals in their order, the archive-only separate files, and the texture conversion.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_asset/model_import.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

namespace ostrel::model_asset {
namespace {

using test::GltfBuilder;
using test::MeshPart;

struct GltfFixture : ::testing::Test {
  test::TempDir dir;

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    test::write_text(dir / name, bytes);
    return dir / name;
  }
  ModelResult<ModelImport> import_glb(const GltfBuilder& b, const std::string& name = "model.glb") {
    return import_gltf_model(write(name, test::glb_file(b.doc, b.bin)), std::nullopt);
  }
  std::string failure(const ModelResult<ModelImport>& r) {
    EXPECT_FALSE(r) << "imported";
    return r ? std::string() : r.error().message;
  }
};

float length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A builder with one scene whose nodes are given; `mesh` is added first.
GltfBuilder scene_of(const std::vector<MeshPart>& parts, const std::vector<nlohmann::json>& nodes) {
  GltfBuilder b;
  test::add_mesh(b, parts);
  std::vector<int> roots;
  for (const auto& n : nodes) roots.push_back(b.node(n));
  b.doc["scenes"] = nlohmann::json::array({{{"nodes", roots}}});
  b.finish();
  return b;
}

TEST_F(GltfFixture, OneTriangleBecomesTheNormalisedMeshWithComputedNormalsAndDefaults) {
  const auto r = import_gltf_model(write("tri.glb", test::glb_of({test::unit_triangle()})), std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  const ImportedModel& m = r->model;
  ASSERT_EQ(m.positions.size(), 3u);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(m.positions[0], (Vec3{-0.5f, -0.5f, 0.0f}));
  EXPECT_EQ(m.positions[1], (Vec3{0.5f, -0.5f, 0.0f}));
  EXPECT_EQ(m.positions[2], (Vec3{-0.5f, 0.5f, 0.0f}));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.normals[i], (Vec3{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(m.uvs[i], (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_EQ(m.tangents[i], (std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
  }
  ASSERT_EQ(m.material_ranges.size(), 1u);
  EXPECT_EQ(m.material_ranges[0].index_count, 3u);
  // No material: the glTF default, not the model records' default.
  EXPECT_EQ(m.material.metallic_factor, 1.0f);
  EXPECT_EQ(m.material.roughness_factor, 1.0f);
  EXPECT_EQ(r->metadata.kind, "local_gltf");
  EXPECT_EQ(r->metadata.source_name, "tri.glb");
  EXPECT_EQ(r->metadata.diagnostics,
            (std::vector<std::string>{"Imported 1 primitive(s), 3 vertices, 1 triangles"}));
}

TEST_F(GltfFixture, CoincidentPositionsStayAtTheOriginAndMeshesWithoutNodesAreTakenOnce) {
  GltfBuilder b;
  MeshPart same{{{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, {}, {0, 1, 2}};
  test::add_mesh(b, {same});
  test::add_mesh(b, {test::unit_triangle()});
  b.doc["scenes"] = nlohmann::json::array({{{"nodes", nlohmann::json::array()}}});
  b.finish();
  const auto r = import_glb(b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model.positions.size(), 6u);
  EXPECT_EQ(r->model.material_ranges.size(), 2u);
}

TEST_F(GltfFixture, TwoNodesOnOneMeshGiveItTwiceAndANegativeScaleFlipsWithUnitNormals) {
  MeshPart tri = test::unit_triangle();
  tri.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  const auto r = import_glb(
      scene_of({tri}, {{{"mesh", 0}}, {{"mesh", 0}, {"translation", {3, 0, 0}}, {"scale", {-1, 1, 1}}}}));
  ASSERT_TRUE(r) << r.error().text();
  const ImportedModel& m = r->model;
  ASSERT_EQ(m.positions.size(), 6u);
  EXPECT_EQ(m.material_ranges.size(), 2u);
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r->metadata.diagnostics.at(0), "Imported 2 primitive(s), 6 vertices, 2 triangles");
  EXPECT_EQ(
      r->metadata.diagnostics.at(1),
      "Imported 2 material range(s); renderer will draw per-range materials for alpha/textured submeshes");
  // The second copy's x runs from 3 down to 2: its second vertex lies left of its first.
  EXPECT_LT(m.positions[4][0], m.positions[3][0]);
  EXPECT_GT(m.positions[1][0], m.positions[0][0]);
  for (const Vec3& n : m.normals) EXPECT_NEAR(length(n), 1.0f, 1e-6f);
}

TEST_F(GltfFixture, APrimitiveWithoutNormalsBesideOneWithThemGetsUpNormals) {
  MeshPart with = test::unit_triangle();
  with.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  const auto r = import_glb(scene_of({with, test::unit_triangle()}, {{{"mesh", 0}}}));
  ASSERT_TRUE(r) << r.error().text();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r->model.normals[i], (Vec3{0, 0, 1}));
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(r->model.normals[i], (Vec3{0, 1, 0}));
}

TEST_F(GltfFixture, AttributesOfAnotherCountOrComponentTypeCountAsMissing) {
  GltfBuilder b;
  MeshPart tri = test::unit_triangle();
  test::add_mesh(b, {tri});
  // NORMAL with 2 elements for 3 positions; TEXCOORD_0 as unnormalised bytes.
  const std::vector<float> two_normals{0, 0, -1, 0, 0, -1};
  b.doc["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = b.accessor(two_normals, 2, "VEC3");
  b.doc["meshes"][0]["primitives"][0]["attributes"]["TEXCOORD_0"] =
      b.accessor_bytes(std::string(6, '\x7f'), 3, "VEC2", 5121);
  b.doc["scenes"] = nlohmann::json::array({{{"nodes", {b.node({{"mesh", 0}})}}}});
  b.finish();
  const auto r = import_glb(b);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->model.normals[0], (Vec3{0, 0, 1}));  // computed, not the short list
  EXPECT_EQ(r->model.uvs[2], (std::array<float, 2>{0, 0}));
}

TEST_F(GltfFixture, PrimitiveCountsAndModesAreCheckedPerInstance) {
  for (const std::size_t count : {256u, 257u}) {
    std::vector<MeshPart> parts(count, test::unit_triangle());
    parts[1].positions.clear();  // an empty primitive still counts
    parts[1].indices.clear();
    const auto r = import_glb(scene_of(parts, {{{"mesh", 0}}}));
    if (count == 256) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      EXPECT_EQ(failure(r), "model has too many primitives (max 256)");
    }
  }
  MeshPart lines = test::unit_triangle();
  lines.mode = 1;
  EXPECT_EQ(failure(import_glb(scene_of({test::unit_triangle(), lines}, {{{"mesh", 0}}}))),
            "only triangle primitives are supported");
}

TEST_F(GltfFixture, NodeWalksThatReturnToAnAncestorOrRunPastTheBudgetAreRefused) {
  GltfBuilder cyclic = scene_of({test::unit_triangle()}, {{{"mesh", 0}, {"children", {1}}}});
  cyclic.node({{"children", {0}}});
  const std::string cycle = failure(import_glb(cyclic, "cycle.glb"));
  EXPECT_NE(cycle.find("cycle.glb"), std::string::npos) << cycle;
  EXPECT_NE(cycle.find("ancestor"), std::string::npos) << cycle;

  // A diamond lattice: every level's two nodes both point at both nodes of the next level, so
  // the paths double per level without any cycle.
  GltfBuilder lattice = scene_of({test::unit_triangle()}, {{{"children", {1, 2}}}});
  for (int level = 0; level < 20; ++level) {
    const int next = 3 + level * 2;
    lattice.node({{"children", {next, next + 1}}});
    lattice.node({{"children", {next, next + 1}}});
  }
  lattice.node({{"mesh", 0}});
  lattice.node({{"mesh", 0}});
  const std::string budget = failure(import_glb(lattice, "lattice.glb"));
  EXPECT_NE(budget.find("lattice.glb"), std::string::npos) << budget;
  EXPECT_NE(budget.find("65536"), std::string::npos) << budget;
}

TEST_F(GltfFixture, RefusalsComeWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<void(GltfBuilder&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"animation",
       [](GltfBuilder& b) {
         b.doc["animations"] = {{{"channels", nlohmann::json::array()}}};
       },
       "animations are not supported in V1 object import"},
      {"skin on a node", [](GltfBuilder& b) { b.doc["nodes"][0]["skin"] = 0; },
       "skins are not supported in V1 object import"},
      {"morph target",
       [](GltfBuilder& b) {
         b.doc["meshes"][0]["primitives"][0]["targets"] = {{{"POSITION", 0}}};
       },
       "morph targets are not supported"},
      {"no positions",
       [](GltfBuilder& b) { b.doc["meshes"][0]["primitives"][0]["attributes"].erase("POSITION"); },
       "mesh primitive is missing positions"},
      {"index past the primitive",
       [](GltfBuilder& b) {
         const std::uint32_t bad[3] = {0, 1, 3};
         b.doc["meshes"][0]["primitives"][0]["indices"] =
             b.accessor_bytes(std::string(reinterpret_cast<const char*>(bad), 12), 3, "SCALAR", 5125);
       },
       "mesh index out of bounds for primitive positions"},
      {"two indices",
       [](GltfBuilder& b) {
         const std::uint32_t two[4] = {0, 1, 2, 0};
         b.doc["meshes"][0]["primitives"][0]["indices"] =
             b.accessor_bytes(std::string(reinterpret_cast<const char*>(two), 16), 4, "SCALAR", 5125);
       },
       "triangle index count is invalid"},
      {"infinite position",
       [](GltfBuilder& b) {
         const std::vector<float> p{0, 0, 0, 1, 0, 0, INFINITY, 1, 0};
         b.doc["meshes"][0]["primitives"][0]["attributes"]["POSITION"] = b.accessor(p, 3, "VEC3");
       },
       "model contains non-finite vertex positions"},
      {"index accessor out of its view", [](GltfBuilder& b) { b.doc["accessors"][1]["count"] = 300; },
       nullptr},  // an unreadable index accessor makes a plain list: 3 indices, accepted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GltfBuilder b = scene_of({test::unit_triangle()}, {{{"mesh", 0}}});
    c.change(b);
    b.finish();
    const auto r = import_glb(b);
    if (c.message) {
      EXPECT_EQ(failure(r), c.message);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
  }
  EXPECT_EQ(import_gltf_model(dir / "model.obj", std::nullopt).error().message,
            "only .glb and .gltf files are supported");
  EXPECT_EQ(import_gltf_model(write("x.gltf", "{"), std::nullopt).error().message,
            "could not read " + (dir / "x.gltf").string());
}

// A .gltf whose buffer and texture are files beside it.
void write_separate_files(const std::filesystem::path& folder, const std::string& buffer_uri,
                          const std::string& image_uri) {
  GltfBuilder b = scene_of({test::unit_triangle()}, {{{"mesh", 0}}});
  b.finish(buffer_uri);
  b.doc["images"] = {{{"uri", image_uri}}};
  b.doc["textures"] = {{{"source", 0}}};
  b.doc["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
  b.doc["meshes"][0]["primitives"][0]["material"] = 0;
  std::filesystem::create_directories(folder / "textures");
  test::write_text(folder / "scene.gltf", b.doc.dump());
  test::write_text(folder / "scene.bin", b.bin);
  const std::vector<std::uint8_t> rgba{10, 20, 30, 128, 40, 50, 60, 255};
  const auto png = test::encode_png(rgba, 2, 1);
  test::write_text(folder / "textures/wood.png", std::string(png.begin(), png.end()));
}

TEST_F(GltfFixture, SeparateFilesAreRefusedDirectlyAndReadOnlyFromInsideTheExtractionFolder) {
  const auto folder = dir / "extract";
  write_separate_files(folder, "scene.bin", "textures/wood.png");
  EXPECT_EQ(failure(import_gltf_model(folder / "scene.gltf", std::nullopt)),
            "external glTF buffers are not supported");

  const auto member = import_gltf_archive_member(folder / "scene.gltf", std::nullopt, folder);
  ASSERT_TRUE(member) << member.error().text();
  ASSERT_TRUE(member->model.material.base_color_texture);
  EXPECT_EQ(member->model.material.base_color_texture->rgba,
            (std::vector<std::uint8_t>{10, 20, 30, 128, 40, 50, 60, 255}));
  EXPECT_EQ(member->metadata.diagnostics.size(), 2u);  // the half-transparent pixel counts as alpha

  // References out of the folder, by "..", by an absolute path and by a link that points out.
  test::write_text(dir / "outside.bin", test::read_text(folder / "scene.bin"));
  std::filesystem::create_symlink(dir / "outside.bin", folder / "link.bin");
  for (const std::string& uri :
       std::vector<std::string>{"../outside.bin", (dir / "outside.bin").string(), "link.bin"}) {
    SCOPED_TRACE(uri);
    write_separate_files(folder, uri, "textures/wood.png");
    EXPECT_EQ(failure(import_gltf_archive_member(folder / "scene.gltf", std::nullopt, folder)),
              "could not import buffers for " + (folder / "scene.gltf").string());
  }
  write_separate_files(folder, "scene.bin", "../outside.png");
  test::write_text(dir / "outside.png", test::read_text(folder / "textures/wood.png"));
  EXPECT_EQ(failure(import_gltf_archive_member(folder / "scene.gltf", std::nullopt, folder)),
            "could not import images for " + (folder / "scene.gltf").string());
}

// An extension the file requires and this importer does not read is refused before anything is
// loaded, naming the extension and the user's file; KHR_mesh_quantization is read.
TEST_F(GltfFixture, RequiredExtensionsThatAreNotReadAreRefusedByNameFirst) {
  for (const std::string extension :
       {"KHR_draco_mesh_compression", "EXT_meshopt_compression", "KHR_texture_basisu"}) {
    SCOPED_TRACE(extension);
    GltfBuilder b = scene_of({test::unit_triangle()}, {{{"mesh", 0}}});
    b.doc["extensionsUsed"] = {extension};
    b.doc["extensionsRequired"] = {"KHR_mesh_quantization", extension};
    // A buffer address that would be refused too: the extension is named first.
    b.doc["buffers"][0]["uri"] = "elsewhere.bin";
    const auto file = write("upload-1234.glb", test::glb_file(b.doc, b.bin));
    EXPECT_EQ(failure(import_gltf_model(file, "chair.glb")),
              "chair.glb needs the glTF extension " + extension + ", which this program does not read");
    EXPECT_EQ(failure(import_gltf_model(file, std::nullopt)),
              "upload-1234.glb needs the glTF extension " + extension + ", which this program does not read");
  }
  // A Draco file of Debian's assimp test models (its buffer lies beside it).
  const std::filesystem::path draco = "/usr/share/assimp/models/glTF2/draco/2CylinderEngine.gltf";
  if (!std::filesystem::exists(draco))
    GTEST_SKIP() << "the assimp test models (assimp-testmodels) are not installed";
  EXPECT_EQ(
      failure(import_model_file(draco, "engine.gltf")),
      "engine.gltf needs the glTF extension KHR_draco_mesh_compression, which this program does not read");
}

// KHR_mesh_quantization as its description gives it: positions as plain 16-bit integers scaled
// back by the node, normals as normalised bytes, texture coordinates as normalised shorts.
TEST_F(GltfFixture, QuantizedIntegerAttributesAreRead) {
  GltfBuilder b;
  const auto bytes = [](const auto& values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(values[0]));
  };
  const std::vector<std::int16_t> positions{0, 0, 0, 1000, 0, 0, 0, 1000, 0};
  const std::vector<std::int8_t> normals{0, 0, 127, 0, 0, 127, 0, 0, 127};
  const std::vector<std::int16_t> uvs{0, 0, 32767, 0, 0, 32767};
  nlohmann::json attributes = {{"POSITION", b.accessor_bytes(bytes(positions), 3, "VEC3", 5122)},
                               {"NORMAL", b.accessor_bytes(bytes(normals), 3, "VEC3", 5120, true)},
                               {"TEXCOORD_0", b.accessor_bytes(bytes(uvs), 3, "VEC2", 5122, true)}};
  b.doc["accessors"][0]["min"] = {0, 0, 0};
  b.doc["accessors"][0]["max"] = {1000, 1000, 0};
  b.doc["meshes"] = {{{"primitives", {{{"attributes", attributes}, {"mode", 4}}}}}};
  b.doc["scenes"] =
      nlohmann::json::array({{{"nodes", {b.node({{"mesh", 0}, {"scale", {0.001, 0.001, 0.001}}})}}}});
  b.doc["extensionsUsed"] = {"KHR_mesh_quantization"};
  b.doc["extensionsRequired"] = {"KHR_mesh_quantization"};
  b.finish();
  const auto r = import_glb(b);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->model.positions.size(), 3u);
  EXPECT_EQ(r->model.positions[0], (Vec3{-0.5f, -0.5f, 0}));
  EXPECT_EQ(r->model.positions[1], (Vec3{0.5f, -0.5f, 0}));
  EXPECT_EQ(r->model.positions[2], (Vec3{-0.5f, 0.5f, 0}));
  EXPECT_EQ(r->model.normals[1], (Vec3{0, 0, 1}));
  EXPECT_NEAR(r->model.uvs[1][0], 1.0f, 1e-6f);
  EXPECT_NEAR(r->model.uvs[2][1], 1.0f, 1e-6f);
}

TEST(MaterialTextures, EachPixelFormatConvertsToRgba8OrIsLeftOut) {
  struct Case {
    int channels, bits;
    bool is_float;
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> rgba;  // empty: refused
  };
  const std::vector<Case> cases = {
      {1, 8, false, {7}, {7, 7, 7, 255}},
      {2, 8, false, {7, 9}, {7, 7, 7, 9}},
      {3, 8, false, {1, 2, 3}, {1, 2, 3, 255}},
      {4, 8, false, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {1, 16, false, {0x11, 0x22}, {0x22, 0x22, 0x22, 255}},
      {2, 16, false, {0, 5, 0, 6}, {5, 5, 5, 6}},
      {4, 16, false, {0, 1, 0, 2, 0, 3, 0, 4, 0xff}, {1, 2, 3, 4}},  // a trailing partial pixel is ignored
      {3, 32, true, std::vector<std::uint8_t>(12, 0), {}},
      {4, 8, false, {1, 2, 3}, {}},  // fewer bytes than one pixel
  };
  for (const Case& c : cases) {
    GltfImagePixels img{1, 1, c.channels, c.bits, c.is_float, c.pixels};
    const auto tex = decode_material_texture({img}, 0);
    if (c.rgba.empty()) {
      EXPECT_FALSE(tex) << c.channels << "x" << c.bits;
    } else {
      ASSERT_TRUE(tex) << c.channels << "x" << c.bits;
      EXPECT_EQ(tex->rgba, c.rgba);
    }
  }
  EXPECT_EQ(convert_material_texture({1, 1, 4, 32, true, {}}).error(),
            "32-bit float material textures are not supported in V1 object import");
  EXPECT_FALSE(decode_material_texture({}, 0));
}

}  // namespace
}  // namespace ostrel::model_asset
