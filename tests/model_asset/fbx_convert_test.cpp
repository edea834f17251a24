// The FBX conversion: the script and its string literals (read back by a real Python), the
// outcomes of stand-in Blenders (error lines, no output, a hang, a missing program) and Debian's
// own Blender turning a box made by another tool into a GLB.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_asset/model_import.h"
#include "platform/process.h"
#include "support/proc_watch.h"
#include "support/temp_dir.h"

namespace ostrel::model_asset {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines of a text whose every line ends in a line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (const char c : text) {
    if (c != '\n') {
      line += c;
      continue;
    }
    out.push_back(line);
    line.clear();
  }
  return out;
}

TEST(FbxScript, HasItsFortyFiveLinesWithBothPathsAsLiterals) {
  const std::string script = fbx_conversion_script("/in/a.fbx", "/out/b.glb");
  ASSERT_TRUE(script.ends_with(")\n"));
  const auto lines = lines_of(script);
  ASSERT_EQ(lines.size(), 45u);
  EXPECT_EQ(lines[0], "import bpy");
  EXPECT_EQ(lines[16], "    filepath='/in/a.fbx',");
  EXPECT_EQ(lines[31], "    filepath='/out/b.glb',");
  EXPECT_EQ(lines[44], ")");
  EXPECT_EQ(python_string_literal("C:\\Data\\it's.fbx"), "'C:\\\\Data\\\\it\\'s.fbx'");
}

TEST(FbxScript, PathsReachPythonIntact) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> paths = {"/data/it's here\\x.fbx", "/d/new\nline\ttab\r.fbx",
                                          std::string("/d/ctl\x01\x7f.fbx"), "/d/\xc3\xa9t\xc3\xa9.fbx"};
  for (const std::string& p : paths) {
    auto run = platform::run_process(
        "/usr/bin/python3",
        {"-c", "import sys; sys.stdout.buffer.write((" + python_string_literal(p) + ").encode())"});
    ASSERT_TRUE(run && run->success()) << (run ? run->stderr_text : run.error());
    EXPECT_EQ(run->stdout_text, p);
  }
}

struct ConvertFixture : ::testing::Test {
  test::TempDir dir;
  fs::path fake(const std::string& body) {
    const fs::path p = dir / "blender";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  bool only_inputs_left() const {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".glb") return false;
    return true;
  }
};

TEST_F(ConvertFixture, OutcomesOfBlenderBecomeTheirMessages) {
  struct Case {
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"for i in 1 2 3 4 5 6 7 8 9 10; do printf 'line%s\\r\\n' $i >&2; done\nexit 1\n",
       "FBX conversion failed: line3; line4; line5; line6; line7; line8; line9; line10"},
      {"printf 'only\\n' >&2\nexit 3\n", "FBX conversion failed: only"},
      {"exit 1\n", "FBX conversion failed: "},
      // A crash says so, with what Blender managed to write first.
      {"printf 'Writing: /tmp/blender.crash.txt\n' >&2\nkill -SEGV $$\n",
       "FBX conversion failed: Blender crashed (signal 11: Segmentation fault); Writing: "
       "/tmp/blender.crash.txt"},
      {"kill -ABRT $$\n", "FBX conversion failed: Blender crashed (signal 6: Aborted)"},
      {"exit 0\n", "FBX conversion did not produce a GLB file"},
      // An empty output is no GLB either, and goes.
      {"out=$(printf '%s' \"$4\" | sed -n \"s/^    filepath='\\(.*\\)',$/\\1/p\" | tail -n 1)\n: > "
       "\"$out\"\n",
       "FBX conversion did not produce a GLB file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto r = run_fbx_conversion(fake(c.script), dir / "in.fbx", dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(only_inputs_left());
  }
  const auto missing = run_fbx_conversion(dir / "no-such-blender", dir / "in.fbx", dir.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(
      "Blender was installed or configured, but blender.exe could not be started: "))
      << missing.error();
}

TEST_F(ConvertFixture, AtTheTimeLimitBlenderAndItsChildrenAreKilledAndTheirOutputRemoved) {
  // Starts a child that outlives it, writes its output, and hangs.
  const fs::path pid_file = dir / "child.pid";
  const auto blender =
      fake("sleep 300 &\necho $! > '" + pid_file.string() +
           "'\nout=$(printf '%s' \"$4\" | sed -n \"s/^    filepath='\\(.*\\)',$/\\1/p\" | tail -n 1)\n"
           "echo glb > \"$out\"\nwait\n");
  const auto r = run_fbx_conversion(blender, dir / "in.fbx", dir.path(), 3000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "FBX conversion timed out after 120 seconds");
  EXPECT_TRUE(only_inputs_left());
  // On a busy machine the limit may pass before the child was started: then there is none to see.
  std::ifstream in(pid_file);
  int child = 0;
  if (!(in >> child)) return;
  // The kill was sent to the whole group; the child ends as soon as it is delivered.
  EXPECT_TRUE(test::wait_until_ended(child, 10s));
}

TEST_F(ConvertFixture, DebiansBlenderTurnsTheCorpusBoxIntoTwentyFourVertices) {
  const fs::path box = "/usr/share/assimp/models/FBX/box.fbx";
  if (!fs::exists("/usr/bin/blender")) GTEST_SKIP() << "Blender is not installed";
  if (!fs::exists(box)) GTEST_SKIP() << "the assimp test models (assimp-testmodels) are not installed";
  const auto glb = run_fbx_conversion("/usr/bin/blender", box, dir.path());
  ASSERT_TRUE(glb) << glb.error();
  const auto r = import_model_file(*glb, "box.fbx");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->metadata.source_name, "box.fbx");
  EXPECT_EQ(r->metadata.vertex_count, 24u);
  EXPECT_EQ(r->metadata.triangle_count, 12u);
}

}  // namespace
}  // namespace ostrel::model_asset
