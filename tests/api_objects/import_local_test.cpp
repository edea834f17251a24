// The local import handler, called directly with multipart bodies: the key rule, the count
// checked before the body is read, names and titles, the metadata forms, the form's refusals,
// the FBX conversion through a stand-in Blender, and no temporary file left on any way out.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/objects/objects_import.h"
#include "model_asset/model_asset.h"
#include "platform/env.h"
#include "support/api_handler.h"
#include "support/log_capture.h"
#include "support/model_fixtures.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
namespace ma = model_asset;
using test::answer_of;
using test::run_sync;

constexpr std::string_view kBoundary = "xXbOuNdArYx";

struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

std::string form(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"";
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// The body in pieces of a few bytes, counting the reads.
class PieceBody final : public BodySource {
 public:
  explicit PieceBody(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<expected<std::size_t, BodyReadError>> read_some(char* data,
                                                                         std::size_t size) override {
    ++reads;
    const std::size_t n = std::min({size, body_.size() - at_, std::size_t{7}});
    std::copy_n(body_.data() + at_, n, data);
    at_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> content_length() const override { return body_.size(); }
  int reads = 0;

 private:
  std::string body_;
  std::size_t at_ = 0;
};

struct ImportFixture : test::ApiFixture {
  test::TempDir dir;
  fs::path downloads = dir / "temp/downloads";
  std::optional<std::string> key = "k3y";

  ImportFixture() {
    state.with_write([&](runtime::SharedState& s) {
      s.paths.downloads_dir = downloads;
      s.paths.tools_dir = dir / "tools";
      s.config.api_key = key;
    });
  }
  void set_key(std::optional<std::string> k) {
    state.with_write([&](runtime::SharedState& s) { s.config.api_key = k; });
  }
  Response post(const std::vector<Part>& parts, bool with_key = true, int* reads = nullptr) {
    auto r = request("POST", "/api/v1/objects/import-local", "",
                     "multipart/form-data; boundary=" + std::string(kBoundary));
    if (with_key) r.headers.add("authorization", "Bearer k3y");
    PieceBody body(form(parts));
    r.body_source = &body;
    Response res = answer_of(run_sync(import_local_object(r)));
    if (reads) *reads = body.reads;
    return res;
  }
  static std::string message(const Response& r) {
    return nlohmann::json::parse(r.body)["error"].value("message", "");
  }
  bool downloads_empty() const { return !fs::exists(downloads) || fs::is_empty(downloads); }
};

const std::string kGlb = test::glb_of({test::unit_triangle()});
const std::string kObj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

TEST(ImportNames, FileNamesAreSanitisedAndTheirExtensionsRead) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"Chair Model.GLB", "Chair_Model.GLB"},
      {"C:\\models\\chair.glb", "chair.glb"},
      {"models/chair.glb", "chair.glb"},
      {"../../\xc3\xa9vian.obj", "_vian.obj"},
      {std::nullopt, "model.glb"},
      {"dir/", "model.glb"},
      {"a\xff.obj", "a_.obj"},
  };
  for (const auto& [given, sanitised] : cases) EXPECT_EQ(sanitize_import_file_name(given), sanitised);
  EXPECT_EQ(import_file_extension("Chair_Model.GLB"), "glb");
  EXPECT_EQ(import_file_extension("model"), std::nullopt);
  EXPECT_EQ(import_file_extension(".glb"), std::nullopt);
}

TEST(ImportLocal, AnImportAddsTheSelectedObjectAndLeavesNoFile) {
  ImportFixture f;
  const Response res = f.post({{"file", "Chair Model.GLB", kGlb}});
  ASSERT_EQ(res.status, 200u) << res.body;
  const auto doc = nlohmann::json::parse(res.body);
  const auto& last = doc["instances"].back();
  EXPECT_EQ(last["title"], "Chair_Model.GLB");
  EXPECT_EQ(last["asset"]["kind"], "local_gltf");
  EXPECT_EQ(last["asset"]["source_name"], "Chair_Model.GLB");
  EXPECT_EQ(last["selected"], true);
  EXPECT_EQ(last["transform"]["position_m"], nlohmann::json::parse("[0.0,1.4,-2.0]"));
  EXPECT_EQ(last["transform"]["scale"], 0.5);
  EXPECT_EQ(doc["selected_instance_id"], last["id"]);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto* sync = sent[0].get_if<runtime::RuntimeCommand::SyncObjects>();
  ASSERT_NE(sync, nullptr);
  ASSERT_TRUE(sync->objects);
  ASSERT_EQ(sync->objects->size(), 1u);
  ASSERT_TRUE((*sync->objects)[0].model);
  EXPECT_EQ((*sync->objects)[0].model->positions.size(), 3u);
  EXPECT_TRUE(f.downloads_empty());
}

TEST(ImportLocal, TheKeyIsAskedForWheneverOneIsConfigured) {
  ImportFixture f;
  const Response refused = f.post({{"file", "a.glb", kGlb}}, /*with_key=*/false);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(ImportFixture::message(refused), "Object import requires dashboard session or API bearer token");
  f.set_key(std::nullopt);
  EXPECT_EQ(f.post({{"file", "a.glb", kGlb}}, /*with_key=*/false).status, 200u);
}

TEST(ImportLocal, TitlesComeFromTheMetadataInEitherOrderElseTheFileName) {
  const std::vector<std::pair<std::vector<Part>, std::string>> cases = {
      {{{"metadata", std::nullopt, R"({"title":"Desk","extra":1})"}, {"file", "d.obj", kObj}}, "Desk"},
      {{{"file", "d.obj", kObj}, {"metadata", std::nullopt, R"(["Desk"])"}}, "Desk"},
      {{{"file", "d.obj", kObj}, {"metadata", std::nullopt, R"({"title":null})"}}, "d.obj"},
      {{{"metadata", std::nullopt, "{}"}, {"file", "d.obj", kObj}, {"other", std::nullopt, "x"}}, "d.obj"},
      {{{"metadata", std::nullopt, R"({"title":"A"})"},
        {"metadata", std::nullopt, R"({"title":""})"},
        {"file", "d.obj", kObj}},
       ""},
      {{{"file", std::nullopt, kGlb}}, "model.glb"},
      {{{"file", "../../\xc3\xa9vian.obj", kObj}}, "_vian.obj"},
  };
  for (const auto& [parts, title] : cases) {
    SCOPED_TRACE(title);
    ImportFixture f;
    const Response res = f.post(parts);
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(nlohmann::json::parse(res.body)["instances"].back()["title"], title);
  }
}

TEST(ImportLocal, RefusalsOfTheFormLeaveNoFile) {
  struct Case {
    std::vector<Part> parts;
    std::string message;  // a prefix
  };
  const std::vector<Case> cases = {
      {{{"metadata", std::nullopt, "{}"}}, "No file field in import"},
      {{{"file", "a.obj", kObj}, {"file", "b.obj", kObj}}, "Import must include exactly one file field"},
      {{{"file", "model", kObj}}, "Only .glb, .gltf, .obj, .zip, and .fbx files can be imported"},
      {{{"file", ".glb", kGlb}}, "Only .glb, .gltf, .obj, .zip, and .fbx files can be imported"},
      {{{"file", "a.obj", kObj}, {"metadata", std::nullopt, "Desk"}}, "Invalid metadata: "},
      {{{"file", "a.obj", kObj}, {"metadata", std::nullopt, ""}}, "Invalid metadata: "},
      {{{"metadata", std::nullopt, R"({"title":"a","title":"b"})"}},
       "Invalid metadata: duplicate field `title`"},
      {{{"metadata", std::nullopt, "[]"}},
       "Invalid metadata: invalid length 0, expected struct ImportMetadata with 1 element"},
      {{{"file", "bad.obj", "v 0 0 0\nv 1 0 0\n"}},
       "Import failed: OBJ does not contain renderable triangle faces"},
      {{{"file", "bad.obj", "v 0 0 0\nf 1 2 3\n"}},
       "Import failed: OBJ face on line 2 references a missing vertex"},
      {{{"file", "m.zip", "not a zip"}}, "Import failed: invalid ZIP "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ImportFixture f;
    const Response res = f.post(c.parts);
    EXPECT_EQ(res.status, 400u);
    EXPECT_TRUE(ImportFixture::message(res).starts_with(c.message)) << res.body;
    EXPECT_TRUE(f.downloads_empty());
    EXPECT_TRUE(f.sent().empty());
  }
  // The reader's position is part of the text.
  ImportFixture f;
  const Response desk = f.post({{"metadata", std::nullopt, "Desk"}});
  ASSERT_EQ(desk.status, 400u) << desk.body;
  EXPECT_EQ(ImportFixture::message(desk), "Invalid metadata: expected value at line 1 column 1");
}

// A refusal names the user's file and what is wrong with it; where the upload was stored and the
// reader's own wording go to the log only.
TEST(ImportLocal, RefusalsNameTheUsersFileAndNoPathOfThisMachine) {
  // A GLB needing Draco as the glTF extension's description writes one: nothing here decodes it.
  nlohmann::json draco_doc = {
      {"asset", {{"version", "2.0"}}},
      {"extensionsUsed", {"KHR_draco_mesh_compression"}},
      {"extensionsRequired", {"KHR_draco_mesh_compression"}},
      {"buffers", {{{"byteLength", 4}}}},
      {"bufferViews", {{{"buffer", 0}, {"byteLength", 4}}}},
      {"accessors", {{{"componentType", 5126}, {"count", 3}, {"type", "VEC3"}}}},
      {"meshes",
       {{{"primitives",
          {{{"attributes", {{"POSITION", 0}}},
            {"extensions",
             {{"KHR_draco_mesh_compression", {{"bufferView", 0}, {"attributes", {{"POSITION", 0}}}}}}}}}}}}},
      {"nodes", {{{"mesh", 0}}}},
      {"scenes", {{{"nodes", {0}}}}}};
  const std::string draco = test::glb_file(draco_doc, std::string(4, '\0'));
  const std::string torn = kGlb.substr(0, 40);
  struct Case {
    Part part;
    std::string message;
  };
  const Case cases[] = {
      {{"file", "chair.glb", draco},
       "Import failed: chair.glb needs the glTF extension KHR_draco_mesh_compression, which this program "
       "does "
       "not read"},
      {{"file", "torn.glb", torn}, "Import failed: could not read torn.glb"},
      {{"file", "m.zip", "not a zip"}, "Import failed: invalid ZIP m.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    test::LogCapture log("warn");
    ImportFixture f;
    const Response res = f.post({c.part});
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(ImportFixture::message(res), c.message) << res.body;
    EXPECT_EQ(res.body.find(f.dir.path().string()), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("object-import-"), std::string::npos) << res.body;
    bool logged = false;
    for (const auto& line : log.lines())
      logged = logged || line.message.starts_with("Model import of " + *c.part.filename + " failed: ");
    EXPECT_TRUE(logged);
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("object-import-"), std::string::npos);
  }
}

TEST(ImportLocal, AtSixteenObjectsTheRefusalComesBeforeTheBodyIsRead) {
  ImportFixture f;
  const auto scene = f.state.with_read([](const runtime::SharedState& s) { return s.object_scene; });
  scene.with_write([](ma::ObjectScene& s) {
    for (int i = 0; i < 16; ++i) ma::add_primitive_cube(s, std::nullopt);
  });
  int reads = -1;
  const Response res = f.post({{"file", "a.glb", kGlb}}, true, &reads);
  EXPECT_EQ(res.status, 400u);
  EXPECT_EQ(ImportFixture::message(res), "maximum object count reached");
  EXPECT_EQ(reads, 0);
  EXPECT_FALSE(fs::exists(f.downloads));
}

// A stand-in Blender: a shell script given as OSTREL_BLENDER_PATH for the test's duration.
struct FakeBlender {
  fs::path path;
  FakeBlender(const fs::path& dir, const std::string& body) : path(dir / "blender") {
    test::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    ::setenv("OSTREL_BLENDER_PATH", path.c_str(), 1);
  }
  ~FakeBlender() { ::unsetenv("OSTREL_BLENDER_PATH"); }
};

TEST(ImportLocal, FbxUploadsGoThroughBlenderAndItsFailuresAreNamed) {
  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"for i in 1 2 3 4 5 6 7 8 9 10; do printf 'line%s\\r\\n' $i >&2; done\nexit 1\n",
       "Import failed: FBX conversion failed: line3; line4; line5; line6; line7; line8; line9; line10"},
      {"exit 0\n", "Import failed: FBX conversion did not produce a GLB file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ImportFixture f;
    FakeBlender blender(f.dir.path(), c.script);
    const Response res = f.post({{"file", "chair.FBX", "fbx bytes"}});
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(ImportFixture::message(res), c.message);
    EXPECT_TRUE(f.downloads_empty());
  }
  // A Blender that runs the script in Python over a stand-in `bpy`: the import reads the upload
  // at the path the script names, the export copies a GLB to the other. The data folder's name
  // has a quote and a backslash, which the script's literals must carry intact.
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  ImportFixture f;
  const fs::path odd = f.dir / "it's a \\ folder/temp/downloads";
  f.state.with_write([&](runtime::SharedState& s) { s.paths.downloads_dir = odd; });
  test::write_text(f.dir / "converted.glb", kGlb);
  FakeBlender blender(f.dir.path(), "");
  test::write_text(blender.path, R"(#!/usr/bin/python3
import shutil, sys, types
class Op:
    def __init__(self, fn): self.fn = fn
    def get_rna_type(self): raise RuntimeError("no properties here")
    def __call__(self, **kw): return self.fn(**kw)
def fbx(filepath, **kw):
    if open(filepath, "rb").read() != b"fbx bytes": sys.exit(5)
def gltf(filepath, **kw):
    shutil.copy(")" + (f.dir / "converted.glb").string() +
                                     R"(", filepath)
ns = types.SimpleNamespace
bpy = types.ModuleType("bpy")
bpy.ops = ns(object=ns(select_all=lambda **k: None, delete=lambda **k: None),
             import_scene=ns(fbx=Op(fbx)), export_scene=ns(gltf=Op(gltf)))
bpy.context = ns(scene=ns(objects=[]), view_layer=ns(objects=ns(active=None)))
sys.modules["bpy"] = bpy
exec(sys.argv[4])
)");
  const Response res = f.post({{"file", "chair.fbx", "fbx bytes"}});
  ASSERT_EQ(res.status, 200u) << res.body;
  EXPECT_EQ(nlohmann::json::parse(res.body)["instances"].back()["title"], "chair.fbx");
  EXPECT_TRUE(fs::is_empty(odd));
}

}  // namespace
}  // namespace ostrel::api
