// Other programs' processes by their executable's full path: scripts seen through their
// interpreter, only the file asked for counted and ended, and programs started detached in a
// session of their own that never stay this program's children.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "support/proc_watch.h"
#include "support/temp_dir.h"

namespace ostrel::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessList, ScriptsAreSeenAfterTheirInterpreterAndOneOption) {
  const fs::path script = "/opt/Intuiface/Player/intuiface-player";
  struct Case {
    std::string cmdline;  // NUL-separated
    fs::path cwd;
    bool runs;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"/bin/sh\0/opt/Intuiface/Player/intuiface-player\0--x\0"s, "/", true},
      {"/bin/sh\0-e\0/opt/Intuiface/Player/intuiface-player\0"s, "/", true},
      {"/bin/sh\0./intuiface-player\0"s, "/opt/Intuiface/Player", true},
      {"/bin/sh\0/opt/Intuiface/Player/../Player/intuiface-player\0"s, "/", true},
      {"/bin/sh\0-e\0-x\0/opt/Intuiface/Player/intuiface-player\0"s, "/", false},  // two options
      {"/bin/sh\0/srv/other/intuiface-player\0"s, "/", false},
      {"/bin/sh\0intuiface-player\0"s, "/srv", false},
      {"/bin/sh\0"s, "/", false},
      {""s, "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdline_runs_script(c.cmdline, c.cwd, script), c.runs) << c.cmdline;
}

class ProcessListRun : public ::testing::Test {
 protected:
  // A program that waits on a pipe nobody writes to until the test opens it: no child process
  // of its own, so ending it leaves nothing behind.
  fs::path write_script(const fs::path& file) {
    fs::create_directories(file.parent_path());
    test::write_text(file, "#!/bin/sh\nread x < \"$1\"\n");
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }
  fs::path fifo() {
    const fs::path f = dir / "release";
    if (!fs::exists(f)) ::mkfifo(f.c_str(), 0600);
    return f;
  }
  test::TempDir dir;
};

TEST_F(ProcessListRun, OnlyTheFileAskedForIsCountedAndEnded) {
  // The same program twice, from two folders, and a binary copy: each path is its own.
  const fs::path a = write_script(dir / "a" / "Player");
  const fs::path b = write_script(dir / "b" / "Player");
  fs::copy_file("/bin/sleep", dir / "a" / "sleeper");
  auto run_a = ChildProcess::spawn(a.string(), {fifo().string()});
  auto run_b = ChildProcess::spawn(b.string(), {fifo().string()});
  auto sleeper = ChildProcess::spawn((dir / "a" / "sleeper").string(), {"30"});
  ASSERT_TRUE(run_a && run_b && sleeper);

  EXPECT_EQ(processes_running(a), std::vector<int>{run_a->pid()});
  EXPECT_EQ(processes_running(dir / "b" / ".." / "b" / "Player"), std::vector<int>{run_b->pid()});
  EXPECT_EQ(processes_running(dir / "a" / "sleeper"), std::vector<int>{sleeper->pid()});
  EXPECT_TRUE(processes_running(dir / "a" / "missing")->empty());

  auto ended = end_processes_running(a);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->ended, std::vector<int>{run_a->pid()});
  EXPECT_TRUE(ended->refused.empty());
  EXPECT_TRUE(ended->wait_until_gone(10s));
  EXPECT_TRUE(run_a->wait_for(10s).has_value());
  EXPECT_TRUE(processes_running(a)->empty());
  EXPECT_FALSE(test::process_ended(run_b->pid()));
  EXPECT_FALSE(test::process_ended(sleeper->pid()));

  // A program that only names the script (an editor, a viewer) does not run it.
  auto viewer = ChildProcess::spawn("tail", {"-f", b.string()});
  ASSERT_TRUE(viewer);
  EXPECT_EQ(processes_running(b), std::vector<int>{run_b->pid()});
}

// Processes of the same interpreter that end while the list is made (their command line read as
// they go) are left out, never an error or an exception.
TEST_F(ProcessListRun, ProcessesEndingWhileTheListIsMadeAreLeftOut) {
  const fs::path a = write_script(dir / "a" / "Player");
  auto run_a = ChildProcess::spawn(a.string(), {fifo().string()});
  ASSERT_TRUE(run_a);
  std::atomic<bool> done{false};
  std::vector<std::jthread> churn;
  for (int i = 0; i < 4; ++i)
    churn.emplace_back([&] {
      while (!done) (void)run_process("sh", {"-c", "exit 0"});
    });
  for (int scan = 0; scan < 400; ++scan) {
    std::optional<std::vector<int>> found;
    EXPECT_NO_THROW(found = processes_running(a).value_or(std::vector<int>{})) << "scan " << scan;
    if (found != std::vector<int>{run_a->pid()}) {
      ADD_FAILURE() << "scan " << scan << " found " << (found ? found->size() : 0) << " processes";
      break;
    }
  }
  done = true;
}

TEST_F(ProcessListRun, DetachedProgramsLeaveThisProcessAtOnce) {
  const fs::path report = dir / "report";
  ASSERT_TRUE(set_env("OSTREL_DETACH_TEST_API_KEY", "s3cret"));
  SpawnOptions options;
  options.working_dir = dir.path();
  const auto pid = spawn_detached(
      "sh",
      {"-c",
       "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/1) $(pwd)\" > report; env > env; "
       "read x < \"$0\"",
       fifo().string()},
      options);
  unset_env("OSTREL_DETACH_TEST_API_KEY");
  ASSERT_TRUE(pid) << pid.error();
  // Opening the pipe waits until the program reads it, so its report is written by then.
  const int release = ::open(fifo().c_str(), O_WRONLY);
  ASSERT_GE(release, 0);
  std::istringstream seen(test::read_text(report));
  int reported_pid = 0, session = 0;
  std::string out, cwd;
  seen >> reported_pid >> session >> out >> cwd;
  EXPECT_EQ(reported_pid, *pid);
  EXPECT_NE(session, ::getsid(0));  // a session of its own, not this program's
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(fs::path(cwd), fs::canonical(dir.path()));
  EXPECT_EQ(test::read_text(dir / "env").find("s3cret"), std::string::npos);
  const auto children = test::own_children();
  EXPECT_EQ(std::find(children.begin(), children.end(), *pid), children.end());
  ASSERT_EQ(::write(release, "\n", 1), 1);
  ::close(release);
  EXPECT_TRUE(test::wait_until_ended(*pid, 10s));

  EXPECT_FALSE(spawn_detached("ostrel-no-such-program", {}));
  options.working_dir = dir / "missing";
  const auto refused = spawn_detached("/bin/true", {}, options);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::platform
