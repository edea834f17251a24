#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/proc_watch.h"
#include "support/temp_dir.h"
#include "video_stream/hwaccel.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;
using testing::read_lines;
using testing::write_script;
using Strings = std::vector<std::string>;

constexpr const char* kWarning = "ffmpeg CUDA compiled but runtime probe failed; falling back";
// The limit of runs meant to hang, and a generous one for runs that answer on a loaded machine.
constexpr std::chrono::milliseconds kShortLimit{500};
constexpr std::chrono::milliseconds kLongLimit{20'000};

// A fake ffmpeg: records each run's arguments as one line, prints `list` for -hwaccels and
// exits with the given statuses; "hang" makes that run sleep instead.
fs::path fake_ffmpeg(const test::TempDir& dir, const std::string& name, const std::string& list, int list_rc,
                     const std::string& decode_rc) {
  const fs::path runs = dir / (name + ".runs");
  const auto ending = [](const std::string& rc) {
    return rc == "hang" ? std::string("exec sleep 600") : "exit " + rc;
  };
  return write_script(dir / name, "echo \"$*\" >>'" + runs.string() + "'\n" +
                                      "if [ \"$2\" = -hwaccels ]; then printf '" + list + "'; " +
                                      ending(std::to_string(list_rc)) + "; fi\n" + ending(decode_rc) + "\n");
}

TEST(ProbeFfmpegHwaccel, ListedMethodsAndTestDecode) {
  struct Case {
    const char* name;
    std::string list;
    int list_rc;
    std::string decode_rc;
    std::optional<std::string> mode;
    std::size_t runs;
    std::size_t warnings;
  };
  const std::string header = "Hardware acceleration methods:\\n";
  const Case cases[] = {
      {"cuda works", header + "dxva2\\nd3d11va\\ncuda\\n\\n", 0, "0", "cuda", 2, 0},
      {"upper case, blanks, CRLF", header + "  CUDA  \\r\\nqsv\\r\\n", 0, "0", "cuda", 2, 0},
      {"no cuda listed", header + "dxva2\\nqsv\\n", 0, "0", "auto", 1, 0},
      {"names containing cuda are not cuda", header + "nvcuda\\ncuda2\\n", 0, "0", "auto", 1, 0},
      {"cuda listed, decode fails", header + "cuda\\n", 0, "1", "auto", 2, 1},
      {"cuda listed, decode hangs", header + "cuda\\n", 0, "hang", "auto", 2, 1},
      {"listing fails", header + "cuda\\n", 1, "0", std::nullopt, 1, 0},
  };
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ffmpeg" + std::to_string(n++);
    const fs::path ffmpeg = fake_ffmpeg(dir, name, c.list, c.list_rc, c.decode_rc);
    test::LogCapture logs;
    EXPECT_EQ(probe_ffmpeg_hwaccel(ffmpeg, c.decode_rc == "hang" ? kShortLimit : kLongLimit), c.mode);
    const auto runs = read_lines(dir / (name + ".runs"));
    ASSERT_EQ(runs.size(), c.runs);
    EXPECT_EQ(runs[0], "-hide_banner -hwaccels");
    if (c.runs == 2) {
      EXPECT_EQ(
          runs[1],
          "-hide_banner -loglevel error -hwaccel cuda -f lavfi -i color=c=black:s=64x64:d=1 -frames:v 1 "
          "-f null -");
    }
    EXPECT_EQ(logs.find(kWarning, log::Level::Warn).size(), c.warnings);
  }
  EXPECT_EQ(probe_ffmpeg_hwaccel(dir / "no-such-ffmpeg", kShortLimit), std::nullopt);

  // A listing that never ends is stopped at the limit, and nothing of it is left.
  const fs::path hanging = fake_ffmpeg(dir, "hanging", header, 0, "0");
  write_script(hanging, "exec sleep 600\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_ffmpeg_hwaccel(hanging, kShortLimit), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(test::own_children().empty());
}

TEST(HwaccelMode, DecidedOnceAndSharedByEveryCaller) {
  test::TempDir dir;
  const std::string list = "Hardware acceleration methods:\\ncuda\\n";
  const fs::path first = fake_ffmpeg(dir, "first", list, 0, "1");
  const fs::path second = fake_ffmpeg(dir, "second", list, 0, "0");
  // The first listing takes a while, so that the other callers arrive while it runs.
  write_script(first, "sleep 0.3\n" + test::read_text(first).substr(std::string("#!/bin/sh\n").size()));

  test::LogCapture logs;
  HwaccelMode mode(kLongLimit);
  std::vector<Strings> answers(4);
  {
    std::vector<std::jthread> callers;
    for (auto& a : answers) callers.emplace_back([&] { a = mode.args(first); });
  }
  for (const auto& a : answers) EXPECT_EQ(a, (Strings{"-hwaccel", "auto"}));
  EXPECT_EQ(mode.args(second), (Strings{"-hwaccel", "auto"}));
  EXPECT_EQ(read_lines(dir / "first.runs").size(), 2u);  // one listing, one test decode
  EXPECT_FALSE(fs::exists(dir / "second.runs"));
  EXPECT_EQ(logs.find(kWarning, log::Level::Warn).size(), 1u);

  // Without a usable ffmpeg at the first call there is never a hardware argument.
  HwaccelMode missing(kShortLimit);
  EXPECT_EQ(missing.args(dir / "no-such-ffmpeg"), Strings{});
  EXPECT_EQ(missing.args(second), Strings{});
  EXPECT_FALSE(fs::exists(dir / "second.runs"));
}

// The mode with this machine's ffmpeg, which has no usable CUDA device. A mode of the test's
// own stands for the process-wide one, which earlier tests in this program may have settled.
TEST(HwaccelArgs, ThisMachinesFfmpegFallsBackToAuto) {
  const auto ffmpeg = testing::find_on_path("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
  auto cuda = platform::run_process(ffmpeg->string(), tool_args::cuda_test_decode());
  if (cuda && cuda->success()) GTEST_SKIP() << "this machine decodes with CUDA";
  auto listed = platform::run_process(ffmpeg->string(), tool_args::list_hwaccels());
  ASSERT_TRUE(listed.has_value());
  const bool cuda_listed = hwaccel_list_has_cuda(listed->stdout_text);

  test::TempDir dir;
  const fs::path recorder = fake_ffmpeg(dir, "recorder", "cuda\\n", 0, "0");
  test::LogCapture logs;
  HwaccelMode mode;
  EXPECT_EQ(mode.args(*ffmpeg), (Strings{"-hwaccel", "auto"}));
  EXPECT_EQ(mode.args(recorder), (Strings{"-hwaccel", "auto"}));
  EXPECT_EQ(mode.args(*ffmpeg), (Strings{"-hwaccel", "auto"}));
  EXPECT_FALSE(fs::exists(dir / "recorder.runs"));  // later calls start no process
  EXPECT_EQ(logs.find(kWarning, log::Level::Warn).size(), cuda_listed ? 1u : 0u);
}

}  // namespace
}  // namespace ostrel::video_stream
