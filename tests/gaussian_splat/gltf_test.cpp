// glTF and GLB splat scenes: node transforms carried onto each splat, the attribute and accessor
// rules, the containers, buffer addresses confined to the scene's folder, and every refusal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/readers.h"
#include "splat_files.h"
#include "support/splat_formats.h"
#include "support/temp_dir.h"

namespace gs = ostrel::gaussian_splat;
using nlohmann::json;
using ostrel::test::GltfBuilder;
using ostrel::test::SplatPrimitive;
using ostrel::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr float kS = 0.70710678f;

// Splats at the given positions: scale 0.1, the given rotation, opacity 0.5, SH colour (1, 0, -1).
SplatPrimitive splats_at(std::vector<std::array<float, 3>> positions,
                         std::array<float, 4> rotation = {0, 0, 0, 1}) {
  SplatPrimitive p;
  p.positions = positions;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    p.scales.push_back({0.1f, 0.1f, 0.1f});
    p.rotations.push_back(rotation);
    p.opacities.push_back(0.5f);
    p.sh_dc.push_back({1.0f, 0.0f, -1.0f});
  }
  return p;
}

// A scene of one splat primitive under one node holding `node` (translation, children, ...).
GltfBuilder one_node_scene(const SplatPrimitive& p, const json& node = json::object()) {
  GltfBuilder b;
  json n = node;
  n["mesh"] = b.mesh(p);
  b.doc["scenes"] = {{{"nodes", {b.node(n)}}}};
  b.doc["scene"] = 0;
  return b;
}

void expect_near(std::span<const float> got, std::span<const float> want, float tolerance = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
}

// The splats turned back into the glTF frame they were written in: the reader turns every scene
// half a turn about z, into the frame of the other splat formats (see the frame test below).
gs::SplatResult<gs::SplatList> in_gltf_frame(gs::SplatResult<gs::SplatList> r) {
  if (!r) return r;
  for (auto& s : *r) {
    s.position[0] = -s.position[0];
    s.position[1] = -s.position[1];
    const auto q = s.rotation;  // (0, 0, -1, 0) x q, the inverse of the reader's turn
    s.rotation = {q[1], -q[0], -q[3], q[2]};
  }
  return r;
}

class GltfScenes : public ::testing::Test {
 protected:
  // Writes the scene as a GLB with a BIN chunk, or as scene.gltf beside scene.bin, and reads it.
  // `edit` changes the document once its buffer is in place.
  gs::SplatResult<gs::SplatList> read(GltfBuilder b, gs::GltfContainer container,
                                      const std::function<void(json&)>& edit = {}) {
    const bool glb = container == gs::GltfContainer::Glb;
    b.finish(glb ? "" : "scene.bin");
    if (edit) edit(b.doc);
    const fs::path file = dir / (glb ? "scene.glb" : "scene.gltf");
    if (glb) {
      ostrel::test::write_bytes(file, ostrel::test::glb_file(b.doc, b.bin));
    } else {
      ostrel::test::write_bytes(dir / "scene.bin", b.bin);
      ostrel::test::write_bytes(file, b.doc.dump());
    }
    return in_gltf_frame(gs::parse_splat_gltf(file, container));
  }
  gs::SplatResult<gs::SplatList> read_bytes(const std::string& bytes, gs::GltfContainer container) {
    const fs::path file = dir / (container == gs::GltfContainer::Glb ? "raw.glb" : "raw.gltf");
    ostrel::test::write_bytes(file, bytes);
    return in_gltf_frame(gs::parse_splat_gltf(file, container));
  }
  TempDir dir;
};

}  // namespace

TEST_F(GltfScenes, NodeTransformsMoveTurnAndScaleTheSplats) {
  struct Case {
    std::string what;
    json parent;  // the node above the one holding the mesh
    std::array<float, 4> splat_rotation;
    std::array<float, 3> position, scale;
    std::array<float, 4> rotation;
  };
  const std::array<float, 4> id{0, 0, 0, 1};
  const Case cases[] = {
      {"translation and scale",
       {{"translation", {0, 2, 0}}, {"scale", {2, 2, 2}}},
       id,
       {2, 2, 0},
       {0.2f, 0.2f, 0.2f},
       id},
      {"a quarter turn about y turns the position and the rotation together",
       {{"rotation", {0, kS, 0, kS}}},
       {kS, 0, 0, kS},
       {0, 0, -1},
       {0.1f, 0.1f, 0.1f},
       {0.5f, 0.5f, -0.5f, 0.5f}},
      {"a quarter turn about z",
       {{"rotation", {0, 0, kS, kS}}},
       id,
       {0, 1, 0},
       {0.1f, 0.1f, 0.1f},
       {0, 0, kS, kS}},
      {"a mirror moves positions but neither scales nor turns the splats",
       {{"scale", {-1, 1, 1}}},
       id,
       {-1, 0, 0},
       {0.1f, 0.1f, 0.1f},
       id},
      {"a matrix of 16 entries wins over translation",
       {{"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 0, 0, 1}}, {"translation", {9, 9, 9}}},
       id,
       {6, 0, 0},
       {0.1f, 0.1f, 0.1f},
       id},
      {"a matrix of 15 entries falls back to translation",
       {{"matrix", std::vector<int>(15, 0)}, {"translation", {0, 0, 3}}},
       id,
       {1, 0, 3},
       {0.1f, 0.1f, 0.1f},
       id},
  };
  for (const auto container : {gs::GltfContainer::Glb, gs::GltfContainer::Gltf}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (container == gs::GltfContainer::Glb ? " (GLB)" : " (glTF)"));
      GltfBuilder b;
      const int child = b.node({{"mesh", b.mesh(splats_at({{1, 0, 0}}, c.splat_rotation))}});
      json parent = c.parent;
      parent["children"] = {child};
      b.doc["scenes"] = {{{"nodes", {b.node(parent)}}}};
      auto r = read(b, container);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      expect_near((*r)[0].position, c.position);
      expect_near((*r)[0].scale, c.scale);
      expect_near((*r)[0].rotation, c.rotation);
    }
  }
}

TEST_F(GltfScenes, ColoursComeFromTheFirstBandOrColor0) {
  // SH wins over COLOR_0, and OPACITY gives the alpha.
  SplatPrimitive both = splats_at({{0, 0, 0}});
  both.colors = {{0, 1, 0, 0.25f}};
  auto r = read(one_node_scene(both), gs::GltfContainer::Glb);
  ASSERT_TRUE(r) << r.error().text();
  expect_near((*r)[0].color, std::array<float, 4>{0.5f + 0.2820948f, 0.5f, 0.5f - 0.2820948f, 0.5f});

  // COLOR_0 alone, clamped, keeps its alpha even at an OPACITY of 0.
  SplatPrimitive color_only = splats_at({{0, 0, 0}});
  color_only.sh_dc.clear();
  color_only.colors = {{0.2f, 0.4f, 2.0f, 0.8f}};
  color_only.opacities = {0.0f};
  r = read(one_node_scene(color_only), gs::GltfContainer::Glb);
  ASSERT_TRUE(r) << r.error().text();
  expect_near((*r)[0].color, std::array<float, 4>{0.2f, 0.4f, 1.0f, 0.8f});

  // The scene's format name is the same for both containers.
  ASSERT_TRUE(read(one_node_scene(both), gs::GltfContainer::Gltf));
  for (const char* name : {"scene.glb", "scene.gltf"}) {
    auto scene = gs::load_splat_file(dir / name);
    ASSERT_TRUE(scene) << scene.error().text();
    EXPECT_EQ((*scene)->format, "gltf_khr_gaussian_splatting");
  }
}

TEST_F(GltfScenes, IntegerAccessorsFollowTheirNormalizedFlag) {
  GltfBuilder b = one_node_scene(splats_at({{0, 0, 0}, {0, 0, 0}}));
  auto& attributes = b.doc["meshes"][0]["primitives"][0]["attributes"];
  // Normalized unsigned bytes for the scales (at least 0.0001).
  attributes["KHR_gaussian_splatting:SCALE"] =
      b.accessor_bytes(std::string("\x33\x00\xFF\x00\x00\x00", 6), 2, "VEC3", 5121, true);
  // Normalized signed bytes: -128 is held at -1. A stride of 0 means tightly packed.
  attributes["KHR_gaussian_splatting:ROTATION"] =
      b.accessor_bytes(std::string("\x00\x00\x80\x7F\x00\x00\x00\x7F", 8), 2, "VEC4", 5120, true);
  b.doc["bufferViews"].back()["byteStride"] = 0;
  attributes["POSITION"] = b.accessor_bytes(
      std::string("\x02\x00\x03\x00\x04\x00\x00\x00", 8) + std::string(4, '\0'), 2, "VEC3", 5123, false, 6);
  auto r = read(b, gs::GltfContainer::Glb);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  expect_near((*r)[0].scale, std::array<float, 3>{0.2f, 0.0001f, 1.0f});
  expect_near((*r)[0].rotation, std::array<float, 4>{0, 0, -kS, kS});
  expect_near((*r)[0].position, std::array<float, 3>{2, 3, 4});
  expect_near((*r)[1].rotation, std::array<float, 4>{0, 0, 0, 1});
}

TEST_F(GltfScenes, RefusalsNameWhatIsWrong) {
  SplatPrimitive colored = splats_at({{1, 0, 0}, {2, 0, 0}});
  colored.colors = {{1, 0, 0, 1}, {1, 0, 0, 1}};
  // Accessors: 0 POSITION, 1 SCALE, 2 ROTATION, 3 OPACITY, 4 SH, 5 COLOR_0; views likewise.
  const auto primitive = [](json& d) -> json& { return d["meshes"][0]["primitives"][0]; };
  struct Case {
    std::string what;
    std::function<void(json&)> edit;
    std::string message;
  };
  const Case cases[] = {
      {"triangles", [&](json& d) { primitive(d)["mode"] = 4; },
       "glTF/GLB contains no KHR_gaussian_splatting POINTS primitives"},
      {"no mode", [&](json& d) { primitive(d).erase("mode"); },
       "glTF/GLB contains no KHR_gaussian_splatting POINTS primitives"},
      {"no opacity", [&](json& d) { primitive(d)["attributes"].erase("KHR_gaussian_splatting:OPACITY"); },
       "glTF/GLB contains no KHR_gaussian_splatting POINTS primitives"},
      {"a mesh beyond the list", [](json& d) { d["nodes"][0]["mesh"] = 7; },
       "glTF/GLB contains no KHR_gaussian_splatting POINTS primitives"},
      {"COLOR_0 of VEC3", [](json& d) { d["accessors"][5]["type"] = "VEC3"; },
       "glTF accessor has type VEC3, expected 4 components"},
      {"a type that is no text", [](json& d) { d["accessors"][0]["type"] = 3; },
       "glTF accessor has type , expected 3 components"},
      {"a count of 10^12 over a small buffer",
       [](json& d) { d["accessors"][0]["count"] = 1'000'000'000'000ull; },
       "glTF accessor reads past buffer end"},
      {"an offset past the buffer", [](json& d) { d["accessors"][1]["byteOffset"] = 4096; },
       "glTF accessor reads past buffer end"},
      {"offsets that overflow",
       [](json& d) {
         d["accessors"][1]["byteOffset"] = ~0ull;
         d["bufferViews"][1]["byteOffset"] = 2;
       },
       "glTF accessor reads past buffer end"},
      {"a stride of 8 for VEC3 floats", [](json& d) { d["bufferViews"][0]["byteStride"] = 8; },
       "glTF accessor stride is smaller than element size"},
      {"sparse", [](json& d) { d["accessors"][2]["sparse"] = json::object(); },
       "Sparse glTF accessors are not supported for Gaussian splat attributes"},
      {"signed ints", [](json& d) { d["accessors"][3]["componentType"] = 5124; },
       "Unsupported glTF component type 5124"},
      {"normalized unsigned ints",
       [](json& d) {
         d["accessors"][3]["componentType"] = 5125;
         d["accessors"][3]["normalized"] = true;
       },
       "Normalized U32 glTF splat accessors are not supported"},
      {"no componentType", [](json& d) { d["accessors"][1].erase("componentType"); },
       "glTF accessor missing componentType"},
      {"a count that is no integer", [](json& d) { d["accessors"][1]["count"] = 2.0; },
       "glTF accessor missing count"},
      {"no bufferView", [](json& d) { d["accessors"][1].erase("bufferView"); },
       "glTF accessor missing bufferView"},
      {"no bufferViews", [](json& d) { d.erase("bufferViews"); }, "glTF missing bufferViews"},
      {"a bufferView beyond the list", [](json& d) { d["accessors"][0]["bufferView"] = 99; },
       "glTF bufferView 99 missing"},
      {"a buffer beyond the list", [](json& d) { d["bufferViews"][0]["buffer"] = 3; },
       "glTF buffer 3 missing"},
      {"no accessors", [](json& d) { d.erase("accessors"); }, "glTF missing accessors"},
      {"an accessor beyond the list", [&](json& d) { primitive(d)["attributes"]["POSITION"] = 99; },
       "glTF accessor 99 missing"},
      {"an accessor named by text", [&](json& d) { primitive(d)["attributes"]["POSITION"] = "0"; },
       "glTF accessor \"0\" missing"},
      {"one scale short", [](json& d) { d["accessors"][1]["count"] = 1; },
       "glTF Gaussian splat attribute counts do not match"},
      {"one colour short", [](json& d) { d["accessors"][5]["count"] = 1; },
       "glTF color/SH attribute count does not match POSITION"},
      {"no colour at all",
       [&](json& d) {
         primitive(d)["attributes"]["KHR_gaussian_splatting:SH_DEGREE_0_COEF_0"] = "4";
         primitive(d)["attributes"].erase("COLOR_0");
       },
       "glTF Gaussian splat primitive missing SH_DEGREE_0_COEF_0 or COLOR_0"},
      {"a node that is its own child", [](json& d) { d["nodes"][0]["children"] = {0}; },
       "glTF node 0 is its own ancestor (a node cycle)"},
      {"a cycle of two nodes",
       [](json& d) {
         d["nodes"][0]["children"] = {1};
         d["nodes"].push_back({{"children", {0}}});
       },
       "glTF node 0 is its own ancestor (a node cycle)"},
      {"a child of two parents",
       [](json& d) {
         d["nodes"].push_back({{"children", {0}}});
         d["nodes"].push_back({{"children", {0}}});
         d["scenes"][0]["nodes"] = {1, 2};
       },
       "glTF node 0 is reached more than once; nodes must form trees"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read(one_node_scene(colored), gs::GltfContainer::Glb, c.edit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (gs::SplatError{c.message, {}}));
  }
  // A document nested far deeper than any scene needs is refused by the reader's depth bound,
  // as a text file and inside a GLB alike.
  const std::string deep =
      R"({"asset":{"version":"2.0"},"extras":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  for (const auto container : {gs::GltfContainer::Gltf, gs::GltfContainer::Glb}) {
    auto r = read_bytes(container == gs::GltfContainer::Glb ? ostrel::test::glb_file_text(deep, {}) : deep,
                        container);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("recursion limit exceeded at line 1 column 163"), std::string::npos)
        << r.error().text();
  }
}

TEST_F(GltfScenes, WithoutAUsableSceneEveryTopNodeIsARootAndChildrenComeOnce) {
  GltfBuilder b;
  const int child = b.node({{"mesh", b.mesh(splats_at({{1, 0, 0}}))}});
  b.node({{"translation", {0, 0, 5}}, {"children", {child}}});
  b.node({{"mesh", 0}});
  for (const json& scene : {json(nullptr), json(4)}) {
    auto r = read(b, gs::GltfContainer::Glb, [&](json& d) {
      if (!scene.is_null()) {
        d["scenes"] = {{{"nodes", {1}}}};
        d["scene"] = scene;
      }
    });
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    expect_near((*r)[0].position, std::array<float, 3>{1, 0, 5});
    expect_near((*r)[1].position, std::array<float, 3>{1, 0, 0});
  }
}

TEST_F(GltfScenes, BufferAddressesStayInsideTheScenesFolder) {
  const fs::path inner = dir / "inner";
  fs::create_directories(inner / "sub");
  ostrel::test::write_bytes(dir / "outside.bin", std::string(4096, '\0'));
  GltfBuilder b = one_node_scene(splats_at({{1, 0, 0}}));
  b.finish();
  ostrel::test::write_bytes(inner / "scene.bin", b.bin);
  struct Case {
    std::string uri;
    std::string message;  // empty: loads
  };
  const std::string confined = "glTF buffer 0 URI must be a relative path inside the scene's folder: ";
  const Case cases[] = {
      {"scene.bin", ""},
      {"sub/../scene.bin", ""},
      {"./sub/./../scene.bin", ""},
      {"data:application/octet-stream;base64,AAAA",
       "glTF data URI buffers are not supported for Gaussian splats in this build"},
      {"https://example.com/scene.bin", "Remote glTF buffer URIs are not supported for Gaussian splats"},
      {"file:///etc/hostname", "Remote glTF buffer URIs are not supported for Gaussian splats"},
      {"../outside.bin", confined + "../outside.bin"},
      {"sub/../../outside.bin", confined + "sub/../../outside.bin"},
      {"..\\outside.bin", confined + "..\\outside.bin"},
      {(dir / "outside.bin").string(), confined + (dir / "outside.bin").string()},
      {"file:../outside.bin", confined + "file:../outside.bin"},
      {"C:/outside.bin", confined + "C:/outside.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    json doc = b.doc;
    doc["buffers"][0]["uri"] = c.uri;
    ostrel::test::write_bytes(inner / "scene.gltf", doc.dump());
    auto r = gs::parse_splat_gltf(inner / "scene.gltf", gs::GltfContainer::Gltf);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (gs::SplatError{c.message, {}}));
    }
  }
  // Buffers are checked in order, used or not.
  json doc = b.doc;
  doc["buffers"][0]["uri"] = "scene.bin";
  doc["buffers"].push_back({{"uri", "data:,"}});
  ostrel::test::write_bytes(inner / "scene.gltf", doc.dump());
  auto unused = gs::parse_splat_gltf(inner / "scene.gltf", gs::GltfContainer::Gltf);
  ASSERT_FALSE(unused);
  EXPECT_EQ(unused.error().message,
            "glTF data URI buffers are not supported for Gaussian splats in this build");
  doc["buffers"] = {{{"byteLength", 4}}};
  ostrel::test::write_bytes(inner / "scene.gltf", doc.dump());
  auto no_uri = gs::parse_splat_gltf(inner / "scene.gltf", gs::GltfContainer::Gltf);
  ASSERT_FALSE(no_uri);
  EXPECT_EQ(no_uri.error().message, "glTF buffer 0 has no URI or GLB BIN chunk");
  doc["buffers"][0]["uri"] = "missing.bin";
  ostrel::test::write_bytes(inner / "scene.gltf", doc.dump());
  auto missing = gs::parse_splat_gltf(inner / "scene.gltf", gs::GltfContainer::Gltf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (gs::SplatError{"read glTF buffer " + (inner / "missing.bin").string(),
                                             "No such file or directory (os error 2)"}));
}

TEST_F(GltfScenes, GlbContainersAreReadChunkByChunk) {
  GltfBuilder b = one_node_scene(splats_at({{1, 0, 0}}));
  b.finish();
  const std::string good = ostrel::test::glb_file(b.doc, b.bin);
  const auto chunk = [](std::string_view type, std::string_view data) {
    std::string out;
    ostrel::test::put<std::uint32_t>(out, static_cast<std::uint32_t>(data.size()));
    return out + std::string(type) + std::string(data);
  };
  const auto glb = [](std::uint32_t version, const std::string& chunks) {
    std::string out = "glTF";
    ostrel::test::put<std::uint32_t>(out, version);
    ostrel::test::put<std::uint32_t>(out, 12345);  // the total length is not read
    return out + chunks;
  };
  const std::string json_text = b.doc.dump();
  const std::string bin_type("BIN\0", 4);
  std::string moved_bin = b.bin;
  moved_bin.insert(0, 8, '\x7f');  // the second BIN chunk counts; its views start 8 bytes later
  json moved = b.doc;
  for (auto& v : moved["bufferViews"]) v["byteOffset"] = v["byteOffset"].get<int>() + 8;
  struct Case {
    std::string what;
    std::string file;
    std::string message;  // empty: loads one splat
  };
  const Case cases[] = {
      {"the writer's form", good, ""},
      {"blanks and then NULs after the JSON, and a short tail",
       glb(2, chunk("JSON", json_text + " \n\t" + std::string(3, '\0')) + chunk(bin_type, b.bin) + "tail"),
       ""},
      {"two BIN chunks",
       glb(2, chunk(bin_type, "junk") + chunk("JSON", moved.dump()) + chunk(bin_type, moved_bin)), ""},
      {"an unknown chunk", glb(2, chunk("XTRA", "abc") + chunk("JSON", json_text) + chunk(bin_type, b.bin)),
       ""},
      {"sixteen bytes", good.substr(0, 16), "GLB header is invalid"},
      {"another magic", "glTX" + good.substr(4), "GLB header is invalid"},
      {"version 1", glb(1, chunk("JSON", json_text)), "GLB version 1 is not supported"},
      {"a chunk past the end", good.substr(0, good.size() - 1), "GLB chunk exceeds file length"},
      {"no JSON chunk", glb(2, chunk(bin_type, b.bin)), "GLB missing JSON chunk"},
      {"a JSON chunk that is no JSON", glb(2, chunk("JSON", "{\"nodes\": ")), "parse GLB JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_bytes(c.file, gs::GltfContainer::Glb);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->size(), 1u);
      expect_near((*r)[0].position, std::array<float, 3>{1, 0, 0});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message) << r.error().text();
    }
  }

  // Without a BIN chunk the first buffer is a file beside the GLB; with one, its URI is not read.
  ostrel::test::write_bytes(dir / "scene.bin", b.bin);
  json external = b.doc;
  external["buffers"][0]["uri"] = "scene.bin";
  auto r = read_bytes(ostrel::test::glb_file(external, ""), gs::GltfContainer::Glb);
  ASSERT_TRUE(r) << r.error().text();
  external["buffers"][0]["uri"] = "https://example.com/never.bin";
  r = read_bytes(ostrel::test::glb_file(external, b.bin), gs::GltfContainer::Glb);
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(GltfScenes, GltfTextMustBeUtf8Json) {
  auto r = read_bytes("{\"asset\": \"\xff\"}", gs::GltfContainer::Gltf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (gs::SplatError{"read glTF " + (dir / "raw.gltf").string(),
                                       "stream did not contain valid UTF-8"}));
  r = read_bytes("{\"nodes\": [], \"nodes\": []}", gs::GltfContainer::Gltf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "parse glTF JSON");
  EXPECT_TRUE(r.error().cause && r.error().cause->starts_with("duplicate field `nodes`")) << r.error().text();
  auto missing = gs::parse_splat_gltf(dir / "none.glb", gs::GltfContainer::Glb);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read GLB " + (dir / "none.glb").string());
}

TEST_F(GltfScenes, TheSplatLimitCountsEveryPrimitive) {
  // Two primitives over one buffer of zeros: positions at the origin, scales at the floor,
  // rotations of zeros (the identity after normalising), opacity and SH 0.
  constexpr std::uint64_t kHalf = 750'000;
  for (const std::uint64_t second : {kHalf, kHalf + 1}) {
    SCOPED_TRACE(second);
    GltfBuilder b;
    b.bin.assign((kHalf + 1) * 16, '\0');
    b.doc["bufferViews"] = {{{"buffer", 0}, {"byteLength", b.bin.size()}}};
    const auto accessor = [&](std::uint64_t count, const char* type) {
      b.doc["accessors"].push_back(
          {{"bufferView", 0}, {"componentType", 5126}, {"count", count}, {"type", type}});
      return b.doc["accessors"].size() - 1;
    };
    const auto attrs = [&](std::uint64_t count) {
      return json{{"POSITION", accessor(count, "VEC3")},
                  {"KHR_gaussian_splatting:SCALE", accessor(count, "VEC3")},
                  {"KHR_gaussian_splatting:ROTATION", accessor(count, "VEC4")},
                  {"KHR_gaussian_splatting:OPACITY", accessor(count, "SCALAR")},
                  {"KHR_gaussian_splatting:SH_DEGREE_0_COEF_0", accessor(count, "VEC3")}};
    };
    b.doc["meshes"] = {
        {{"primitives",
          {{{"mode", 0}, {"attributes", attrs(kHalf)}}, {{"mode", 0}, {"attributes", attrs(second)}}}}}};
    b.node({{"mesh", 0}});
    auto r = read(b, gs::GltfContainer::Glb);
    if (second == kHalf) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), 1'500'000u);
      // The identity in the splats' frame, which the helper turns back into the glTF frame.
      EXPECT_EQ(r->back().rotation, (std::array<float, 4>{0, 0, -1, 0}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (gs::SplatError{"glTF/GLB contains too many splats (max 1500000)", {}}));
    }
  }
}

// A cloud converted to glTF is stored in glTF's y-up frame: the 3DGS PLY frame turned half a turn
// about z, (x, y, z) -> (-x, -y, z), with each splat's rotation turned along (the turn the SOG
// format's description gives for placing such clouds in a y-up world). The GLB and the PLY of one
// cloud read as the same splats.
TEST_F(GltfScenes, AGlbInTheYUpFrameReadsLikeThePlyOfTheSameCloud) {
  const std::array<float, 3> ply_positions[] = {{1, 2, 3}, {-0.5f, 4, -1}};
  const std::array<float, 4> ply_wxyz[] = {{kS, 0, kS, 0}, {0.5f, 0.5f, 0.5f, 0.5f}};
  std::string rows;
  SplatPrimitive converted = splats_at({});
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& p = ply_positions[i];
    const auto& q = ply_wxyz[i];
    rows += fmt::format("{} {} {} {} {} {} {}\n", p[0], p[1], p[2], q[0], q[1], q[2], q[3]);
    // (0, 0, 1, 0) x (x, y, z, w) = (-y, x, w, -z)
    converted.positions.push_back({-p[0], -p[1], p[2]});
    converted.rotations.push_back({-q[2], q[1], q[0], -q[3]});
    converted.scales.push_back({0.1f, 0.1f, 0.1f});
    converted.opacities.push_back(0.5f);
    converted.sh_dc.push_back({0, 0, 0});
  }
  ostrel::test::write_bytes(
      dir / "cloud.ply",
      "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
      "property float rot_0\nproperty float rot_1\nproperty float rot_2\nproperty float rot_3\nend_header\n" +
          rows);
  GltfBuilder b = one_node_scene(converted);
  b.finish("");
  ostrel::test::write_bytes(dir / "cloud.glb", ostrel::test::glb_file(b.doc, b.bin));
  auto ply = gs::parse_splat_ply(dir / "cloud.ply");
  auto glb = gs::parse_splat_gltf(dir / "cloud.glb", gs::GltfContainer::Glb);
  ASSERT_TRUE(ply) << ply.error().text();
  ASSERT_TRUE(glb) << glb.error().text();
  ASSERT_EQ(glb->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expect_near((*glb)[i].position, (*ply)[i].position);
    float dot = 0;  // q and -q are the same turn
    for (int k = 0; k < 4; ++k) dot += (*glb)[i].rotation[k] * (*ply)[i].rotation[k];
    EXPECT_NEAR(std::abs(dot), 1.0f, 1e-5f);
  }
}
