// SSPROJ projects: layers read in order from their PLY members, the document and member checks
// with their messages, the splat limit over all layers, and no file left behind by any load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "gaussian_splat/gaussian_splat.h"
#include "gaussian_splat/readers.h"
#include "splat_files.h"
#include "support/sog_bundle.h"
#include "support/temp_dir.h"

namespace gs = ostrel::gaussian_splat;
using ostrel::test::TempDir;
namespace fs = std::filesystem;

namespace {

// An ASCII PLY whose vertices sit at the given x positions.
std::string ply_at(std::initializer_list<float> xs) {
  std::string out = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(xs.size()) +
                    "\nproperty float x\nend_header\n";
  for (float x : xs) out += std::to_string(x) + "\n";
  return out;
}

// A binary PLY of `count` vertices with only an x property (0, 1, 2, ...).
std::string binary_ply(std::size_t count) {
  std::string out = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) +
                    "\nproperty float x\nend_header\n";
  std::vector<float> xs(count);
  for (std::size_t i = 0; i < count; ++i) xs[i] = static_cast<float>(i);
  out.append(reinterpret_cast<const char*>(xs.data()), count * sizeof(float));
  return out;
}

class SsprojProjects : public ::testing::Test {
 protected:
  // Loads run with the system's temporary folder pointed at a folder of their own, so that the
  // test sees anything a load leaves there.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) saved_tmpdir = old;
    fs::create_directories(tmp.path() / "system-tmp");
    setenv("TMPDIR", (tmp.path() / "system-tmp").c_str(), 1);
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp.path() / "system-tmp"));
    if (saved_tmpdir)
      setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  gs::SplatResult<gs::SplatList> read(const std::map<std::string, std::string>& members) {
    const fs::path file = dir / "project.ssproj";
    ostrel::test::write_zip(file, members);
    return gs::read_ssproj_project(file);
  }
  TempDir tmp;
  TempDir dir;
  std::optional<std::string> saved_tmpdir;
};

}  // namespace

TEST_F(SsprojProjects, LayersFollowOneAnotherAndSurplusMembersAreIgnored) {
  auto r = read({{"document.json", R"({"name": "room", "splats": [{"visible": true}, 7]})"},
                 {"splat_0.ply", ply_at({1, 2})},
                 {"splat_1.ply", ply_at({3})},
                 {"splat_2.ply", "not read"}});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].position[0], 1.0f);
  EXPECT_EQ((*r)[1].position[0], 2.0f);
  EXPECT_EQ((*r)[2].position[0], 3.0f);

  // The one-value array form of the document, and a layer of no vertices beside one with some.
  auto positional = read(
      {{"document.json", R"([[null, null]])"}, {"splat_0.ply", ply_at({})}, {"splat_1.ply", ply_at({5})}});
  ASSERT_TRUE(positional) << positional.error().text();
  ASSERT_EQ(positional->size(), 1u);
  EXPECT_EQ((*positional)[0].position[0], 5.0f);

  ostrel::test::write_zip(dir / "scene.ssproj",
                          {{"document.json", R"({"splats": [{}]})"}, {"splat_0.ply", ply_at({1})}});
  auto scene = gs::load_splat_file(dir / "scene.ssproj");
  ASSERT_TRUE(scene) << scene.error().text();
  EXPECT_EQ((*scene)->format, "ssproj");
}

TEST_F(SsprojProjects, RefusalsNameTheirCause) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> members;
    std::string message;
    bool has_cause = false;
  };
  const std::string two = R"({"splats": [{}, {}]})";
  const Case cases[] = {
      {"no layers", {{"document.json", R"({"splats": []})"}}, "SSPROJ document contains no splats"},
      {"no splats key", {{"document.json", R"({"layers": [{}]})"}}, "parse SSPROJ document.json", true},
      {"splats given twice",
       {{"document.json", R"({"splats": [{}], "splats": [{}]})"}},
       "parse SSPROJ document.json",
       true},
      {"text after the document",
       {{"document.json", R"({"splats": [{}]} x)"}},
       "parse SSPROJ document.json",
       true},
      {"no document", {{"splat_0.ply", ply_at({1})}}, "SOG archive missing document.json", true},
      {"a missing layer",
       {{"document.json", two}, {"splat_0.ply", ply_at({1})}},
       "SOG archive missing splat_1.ply",
       true},
      {"a malformed layer",
       {{"document.json", two},
        {"splat_0.ply", ply_at({1})},
        {"splat_1.ply", "ply\nformat ascii 1.0\nend_header\n"}},
       "decode SSPROJ member splat_1.ply",
       true},
      {"only empty layers",
       {{"document.json", two}, {"splat_0.ply", ply_at({})}, {"splat_1.ply", ply_at({})}},
       "SSPROJ decoded no splats"},
      {"a document past 4 MiB",
       {{"document.json", std::string(4'194'305, ' ')}},
       "SOG archive member document.json is too large (4194305 bytes, max 4194304 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read(c.members);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message) << r.error().text();
    EXPECT_EQ(r.error().cause.has_value(), c.has_cause) << r.error().text();
  }
  auto malformed = read(cases[6].members);
  EXPECT_EQ(malformed.error().cause, "PLY missing vertex element");
  // A document nested far deeper than a project needs is refused by the reader's depth bound.
  auto deep = read({{"document.json", R"({"splats":)" + std::string(200000, '[')}});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "parse SSPROJ document.json: recursion limit exceeded at line 1 column 137");
}

TEST_F(SsprojProjects, TheSplatLimitCountsEveryLayer) {
  auto r = read({{"document.json", R"({"splats": [0, 1]})"},
                 {"splat_0.ply", binary_ply(1'000'000)},
                 {"splat_1.ply", binary_ply(600'000)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (gs::SplatError{"SSPROJ contains too many splats (1600000 splats, max 1500000)", {}}));
}

TEST_F(SsprojProjects, FilesThatAreNoProjectAreRefusedWithTheirPath) {
  const fs::path missing = dir / "none.ssproj";
  auto r = gs::read_ssproj_project(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stat " + missing.string());
  ostrel::test::write_bytes(dir / "text.ssproj", "this is no archive");
  r = gs::read_ssproj_project(dir / "text.ssproj");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read SSPROJ bundle " + (dir / "text.ssproj").string());
  EXPECT_TRUE(r.error().cause);
}
