// The single-instance guard across users and network namespaces, and the data-folder lock, on
// the real binary. A second user is taken on through setpriv (as root; skipped otherwise).
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using test::RuntimeOptions;
using test::RuntimeProcess;

constexpr int kOtherUid = 65534;  // nobody

// The launcher that runs the program as the other user; empty when this machine cannot.
std::vector<std::string> as_other_user() {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return {};
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid), "--regid=" + std::to_string(kOtherUid),
          "--clear-groups", "--"};
}

// A folder the other user owns, reachable through the test's own folder.
fs::path folder_of_other_user(const test::TempDir& tmp, const std::string& name) {
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path dir = tmp / name;
  fs::create_directories(dir);
  if (::chown(dir.c_str(), kOtherUid, kOtherUid) != 0) ADD_FAILURE() << "chown " << dir;
  return dir;
}

// The per-user folders the other user's runs leave in the system's temporary folder, removed
// unless they were there before.
struct OtherUserLeftovers {
  std::vector<fs::path> made;
  OtherUserLeftovers() {
    for (const char* name : {"ostrel-", "ostrel-run-"}) {
      const fs::path p = fs::temp_directory_path() / (name + std::to_string(kOtherUid));
      if (!fs::exists(p)) made.push_back(p);
    }
  }
  ~OtherUserLeftovers() {
    std::error_code ec;
    for (const auto& p : made) fs::remove_all(p, ec);
  }
};

std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

// The run logs in a logs folder: the heartbeat file beside them is briefly joined by its
// temporary twin while a running instance replaces it.
std::size_t run_logs_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".log") ++n;
  return n;
}

TEST(InstanceGuard, MachineWideAcrossUsersOnTwoDataFolders) {
  const auto launcher = as_other_user();
  if (launcher.empty()) GTEST_SKIP() << "needs root and setpriv to run the program as a second user";
  test::TempDir tmp;
  OtherUserLeftovers leftovers;
  const std::string guard = "ostrel-test-two-users-" + std::to_string(::getpid());
  auto first = RuntimeProcess::start(tmp / "root-data", {.instance_name = guard, .name = "first"});
  ASSERT_TRUE(first.wait_for_log("REST API on")) << first.console();

  // Another user, another data folder and another per-user lock folder: only the machine-wide
  // guard stands between them.
  const fs::path other_data = folder_of_other_user(tmp, "other-data");
  const RuntimeOptions as_other{.args = {"--mode", "intuiface"},
                                .lock_dir = folder_of_other_user(tmp, "other-lock"),
                                .instance_name = guard,
                                .launcher = launcher,
                                .name = "second"};
  auto second = RuntimeProcess::start(other_data, as_other);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.console(), "Another instance is already running\n");
  EXPECT_EQ(entries_in(other_data), 0u);  // nothing in its folder touched

  first.terminate();
  EXPECT_EQ(first.wait_exit(), 0);
  auto again = RuntimeProcess::start(other_data, as_other);
  ASSERT_TRUE(again.wait_for_log("REST API on")) << again.console();
  EXPECT_EQ(again.console().find("Another instance"), std::string::npos) << again.console();
  again.terminate();
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST(InstanceGuard, DataFolderLockStopsAProcessTheMachineWideGuardCannotSee) {
  const auto as_other = as_other_user();
  if (as_other.empty() || ::access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root, setpriv and unshare to run a second user in its own network namespace";
  // The abstract socket names of a network namespace of its own are not this one's.
  auto probe = platform::run_process("/usr/bin/unshare", {"--net", "true"});
  if (!probe || !probe->success()) GTEST_SKIP() << "unshare --net is not allowed here";
  test::TempDir tmp;
  OtherUserLeftovers leftovers;
  const std::string guard = "ostrel-test-one-folder-" + std::to_string(::getpid());
  const fs::path data = tmp / "data";
  auto first = RuntimeProcess::start(data, {.instance_name = guard, .name = "first"});
  ASSERT_TRUE(first.wait_for_log("REST API on")) << first.console();
  // A folder shared with the other user; something of the first process's in its working folder.
  fs::permissions(data, fs::perms::all);
  test::write_text(data / "temp" / "downloads" / "part.bin", "in use");
  const auto logs_before = run_logs_in(data / "logs");

  std::vector<std::string> launcher = {"/usr/bin/unshare", "--net", "--"};
  launcher.insert(launcher.end(), as_other.begin(), as_other.end());
  auto second = RuntimeProcess::start(data, {.args = {"--mode", "intuiface"},
                                             .lock_dir = folder_of_other_user(tmp, "other-lock"),
                                             .instance_name = guard,
                                             .launcher = launcher,
                                             .name = "second"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.console(), "Another instance is already using the data folder " + data.string() + "\n");
  EXPECT_EQ(test::read_text(data / "temp" / "downloads" / "part.bin"), "in use");
  EXPECT_EQ(run_logs_in(data / "logs"), logs_before);

  // The same user in the same namespace meets the machine-wide guard first, as before.
  auto third = RuntimeProcess::start(data, {.instance_name = guard, .name = "third"});
  EXPECT_EQ(third.wait_exit(), 1);
  EXPECT_EQ(third.console(), "Another instance is already running\n");
  first.terminate();
  EXPECT_EQ(first.wait_exit(), 0);
  EXPECT_EQ(test::read_text(data / "runtime.lock"), "stopped\n");
}

TEST(InstanceGuard, CrashedHolderOfTheDataFolderIsReportedOnce) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  auto first = RuntimeProcess::start(data, {.name = "first"});
  ASSERT_TRUE(first.wait_for_log("REST API on")) << first.console();
  first.kill();
  ASSERT_TRUE(first.wait_exit().has_value());
  // The next start comes from another per-user lock folder (another user's): only the data
  // folder remembers the crash.
  auto second = RuntimeProcess::start(data, {.lock_dir = tmp / "other-lock", .name = "second"});
  ASSERT_TRUE(second.wait_for_log("REST API on")) << second.console();
  const std::string console = second.console();
  const std::string warning = "Warning: acquired abandoned mutex from crashed instance\n";
  EXPECT_EQ(console.rfind(warning, 0), 0u) << console;
  EXPECT_EQ(console.find(warning, 1), std::string::npos) << console;
  second.terminate();
  EXPECT_EQ(second.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel
