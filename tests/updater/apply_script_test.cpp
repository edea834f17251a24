// The apply script run by /bin/sh on folders of the test's own: a running program's executable is
// replaced (renamed over, never written into), modes and arguments survive, and a failure is
// logged and ends the script with a non-zero status without restarting anything.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "updater/updater.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ApplyScript : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = tmp_ / "apply-ostrel-update.sh";
    test::write_text(script_, std::string(updater::apply_script_text()));
    fs::create_directories(install_);
    // The id of a process that has ended: the script need not wait.
    auto child = platform::ChildProcess::spawn("/bin/true", {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_for(10s));
    gone_pid_ = child->pid();
  }
  platform::ProcessResult run(const fs::path& source, const std::vector<std::string>& original_args) {
    std::vector<std::string> args = {script_.string(),  "--process-id",  std::to_string(gone_pid_),
                                     "--source-dir",    source.string(), "--install-dir",
                                     install_.string(), "--exe-path",    (install_ / "app").string(),
                                     "--log-path",      log_.string(),   "--"};
    args.insert(args.end(), original_args.begin(), original_args.end());
    platform::ProcessOptions options;
    options.timeout = 30s;
    auto r = platform::run_process("/bin/sh", args, options);
    EXPECT_TRUE(r);
    return r ? *r : platform::ProcessResult{};
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& line : video_stream::testing::read_lines(log_))
      out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  test::TempDir tmp_;
  fs::path script_, install_ = tmp_ / "install", log_ = tmp_ / "apply.log";
  int gone_pid_ = 0;
};

TEST_F(ApplyScript, ReplacesARunningExecutableAndRestartsWithTheOriginalArguments) {
  // The old build is running from the installation folder.
  fs::copy_file("/bin/sleep", install_ / "app");
  auto running = platform::ChildProcess::spawn((install_ / "app").string(), {"60"});
  ASSERT_TRUE(running);
  const fs::path source = tmp_ / "extracted" / "build";
  video_stream::testing::write_script(source / "app", "printf '%s\\n' \"$PWD\" \"$@\" > started-with.txt\n");
  test::write_text(source / "lib" / "data.txt", "new");
  test::write_text(install_ / "lib" / "data.txt", "old");
  test::write_text(install_ / "kept.txt", "the installation's own");

  const auto r = run(source, {"--data-dir", "/rooms/a b", "--"});
  EXPECT_TRUE(r.success()) << r.stderr_text;
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"Waiting for Ostrel process " + std::to_string(gone_pid_),
                                      "Copying update files to " + install_.string(),
                                      "Restarting " + (install_ / "app").string(), "Update complete"}));
  EXPECT_EQ(test::read_text(install_ / "lib" / "data.txt"), "new");
  EXPECT_EQ(test::read_text(install_ / "kept.txt"), "the installation's own");
  EXPECT_NE(fs::status(install_ / "app").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(running->wait_for(0ms)) << "the old build was cut off while it ran";
  running->kill();
  const fs::path started = install_ / "started-with.txt";
  ASSERT_TRUE(test::wait_until([&] { return video_stream::testing::read_lines(started).size() == 4; }));
  EXPECT_EQ(video_stream::testing::read_lines(started),
            (std::vector<std::string>{install_.string(), "--data-dir", "/rooms/a b", "--"}));
  for (const auto& e : fs::directory_iterator(install_))
    EXPECT_EQ(e.path().filename().string().find(".update-part"), std::string::npos) << e.path();
}

TEST_F(ApplyScript, AFailureIsLoggedAndNothingIsRestarted) {
  test::write_text(install_ / "app", "old");
  const auto r = run(tmp_ / "missing", {});
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.exit_code, 0);
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Update failed: the update folder " + (tmp_ / "missing").string() + " is missing");
  EXPECT_EQ(test::read_text(install_ / "app"), "old");
}

}  // namespace
}  // namespace ostrel
