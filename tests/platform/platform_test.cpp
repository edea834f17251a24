#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/session_bus.h"
#include "platform/shared_library.h"
#include "platform/user_dirs.h"
#include "support/proc_watch.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel::platform {
namespace {
namespace fs = std::filesystem;

TEST(ProcessRunner, CapturesBothStreamsExitCodeAndArgumentsUnchanged) {
  auto r = run_process("sh", {"-c", "printf '%s|' \"$@\"; echo err >&2; read x || echo eof; exit 3", "sh",
                              "a b", "--", "-x", "$HOME;rm"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->stdout_text, "a b|--|-x|$HOME;rm|eof\n");  // stdin is /dev/null
  EXPECT_EQ(r->stderr_text, "err\n");
  EXPECT_FALSE(r->success());
}

TEST(ProcessRunner, MissingProgramIsAnError) {
  auto r = run_process("ostrel-no-such-tool-here", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos);
}

TEST(ProcessRunner, SecretsNeverReachAChild) {
  ASSERT_TRUE(set_env("SKETCHFAB_API_TOKEN", "s3cret").has_value());
  ASSERT_TRUE(set_env("OSTREL_PLAIN_SETTING", "visible").has_value());
  auto r = run_process("sh", {"-c", "echo ${SKETCHFAB_API_TOKEN-unset} ${OSTREL_PLAIN_SETTING-unset}"});
  unset_env("SKETCHFAB_API_TOKEN");
  unset_env("OSTREL_PLAIN_SETTING");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "unset visible\n");
  for (const char* name :
       {"MATTERPORT_API_TOKEN", "MATTERPORT_SDK_KEY", "INTUIFACE_API_KEY", "REMOTE_SECRET"})
    EXPECT_TRUE(is_secret_env_name(name)) << name;
  EXPECT_FALSE(is_secret_env_name("PATH"));
}

TEST(ProcessRunner, TimeoutKillsAndReaps) {
  ProcessOptions o;
  o.timeout = std::chrono::milliseconds(100);
  auto r = run_process("sleep", {"5"}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exited);
}

TEST(ProcessRunner, StderrKeepsItsTailAndStdoutItsHead) {
  ProcessOptions o;
  o.max_output_bytes = 10;
  o.stderr_tail_bytes = 1000;
  // 300 KiB of filler, then the line that explains the failure.
  auto r = run_process(
      "sh",
      {"-c", "printf 0123456789abcdef; head -c 307200 /dev/zero | tr '\\0' x >&2; echo 'the real cause' >&2"},
      o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->stdout_text, "0123456789");
  ASSERT_EQ(r->stderr_text.size(), 1000u);
  EXPECT_TRUE(r->stderr_text.ends_with("xx\nthe real cause\n") ||
              r->stderr_text.ends_with("the real cause\n"));
  EXPECT_TRUE(r->stderr_truncated);

  auto small = run_process("sh", {"-c", "echo short >&2"}, o);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->stderr_text, "short\n");
  EXPECT_FALSE(small->stderr_truncated);
}

// The time limit or a stop request ends the child and what it started, and the child is reaped:
// no process of the run is left, whichever way the child holds its pipes.
TEST(ProcessRunner, TimeLimitAndStopEndEverythingTheRunStarted) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"grandchild holding the pipes", "sleep 600 & echo $! >\"$0\"; echo $!; wait"},
      {"pipes closed, still running", "sleep 600 & echo $! >\"$0\"; exec >/dev/null 2>&1; wait"},
  };
  test::TempDir dir;
  for (const bool by_stop : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, by_stop ? "stop request" : "time limit"));
      const fs::path pid_file = dir / "pid";
      fs::remove(pid_file);
      ProcessOptions o;
      std::stop_source stop;
      std::jthread stopper;
      if (by_stop) {
        o.stop = stop.get_token();
        // Asked once the grandchild runs, from another thread, as a worker's owner would.
        stopper = std::jthread([&] {
          (void)test::wait_until([&] { return !test::read_text(pid_file).empty(); },
                                 std::chrono::seconds(10));
          stop.request_stop();
        });
      } else {
        o.timeout = std::chrono::milliseconds(300);
      }
      const auto started = std::chrono::steady_clock::now();
      auto r = run_process("sh", {"-c", c.script, pid_file.string()}, o);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
      EXPECT_EQ(r->timed_out, !by_stop);
      EXPECT_EQ(r->stopped, by_stop);
      EXPECT_FALSE(r->exited);
      EXPECT_EQ(r->signal, 9);
      const std::string pid_text = test::read_text(pid_file);
      ASSERT_FALSE(pid_text.empty());
      const int grandchild = std::stoi(pid_text);
      EXPECT_TRUE(test::wait_until_ended(grandchild, std::chrono::seconds(10))) << grandchild;
      EXPECT_TRUE(test::own_children().empty());
    }
  }
}

// Nothing but the standard streams reaches a child: not the pipes of another run that is
// collecting at the time, nor descriptors this program inherited or opened without
// close-on-exec.
TEST(ProcessRunner, ChildrenInheritOnlyTheirStandardStreams) {
  std::jthread other([] {
    ProcessOptions o;
    o.timeout = std::chrono::seconds(30);
    (void)run_process("sh", {"-c", "sleep 1"}, o);
  });
  const int leaked = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // Tested one by one with stat, so that the listing opens no descriptor of its own.
  const std::string list = "for n in $(seq 0 1023); do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; true";
  auto collected = run_process("sh", {"-c", list});
  test::TempDir dir;
  SpawnOptions to_file;
  to_file.stdout_file = dir / "fds";
  auto child = ChildProcess::spawn("sh", {"-c", list}, to_file);
  ::close(leaked);
  ASSERT_TRUE(collected.has_value()) << collected.error();
  EXPECT_EQ(collected->stdout_text, "0 1 2 ");
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(30)).has_value());
  EXPECT_EQ(test::read_text(dir / "fds"), "0 1 2 ");
}

TEST(ChildProcess, WaitEndsWithTheChild) {
  auto quick = ChildProcess::spawn("sh", {"-c", "exit 7"});
  ASSERT_TRUE(quick.has_value()) << quick.error();
  auto st = quick->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->exit_code, 7);

  auto slow = ChildProcess::spawn("sleep", {"600"});
  ASSERT_TRUE(slow.has_value());
  EXPECT_FALSE(slow->wait_for(std::chrono::milliseconds(50)).has_value());
  slow->kill();
  st = slow->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, 9);
  EXPECT_TRUE(test::own_children().empty());
}

TEST(RelayedPipeReader, CarriesEveryByteAcrossManyMovesAndEndsWithTheStream) {
  // More than a few moves' worth, read in pieces that never line up with a move.
  test::TempDir dir;
  const auto path = dir / "bytes";
  std::vector<std::uint8_t> bytes(4 * RelayedPipeReader::kRelayBytes + 13);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 4099);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto piped = ChildProcess::spawn_piped("/bin/cat", {path.string()});
  ASSERT_TRUE(piped.has_value());
  RelayedPipeReader reader(std::move(piped->stdout_pipe));
  EXPECT_TRUE(reader.relayed());
  std::vector<std::uint8_t> got(bytes.size());
  constexpr std::size_t kPiece = 100'003;
  for (std::size_t done = 0; done < got.size(); done += kPiece)
    ASSERT_TRUE(reader.read_exact(std::span(got).subspan(done, std::min(kPiece, got.size() - done))));
  EXPECT_EQ(got, bytes);
  std::uint8_t more = 0;
  EXPECT_FALSE(reader.read_exact({&more, 1}));
}

TEST(RelayedPipeReader, ASourceThatCannotBeMovedFromIsReadDirectly) {
  // An event counter gives its 8 bytes to read() but has no pages to move.
  const int fd = ::eventfd(5, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  RelayedPipeReader reader{PipeReader(fd)};
  std::uint64_t value = 0;
  ASSERT_TRUE(reader.read_exact({reinterpret_cast<std::uint8_t*>(&value), sizeof value}));
  EXPECT_EQ(value, 5u);
  EXPECT_FALSE(reader.relayed());
}

TEST(SetEnv, RefusesNul) { EXPECT_FALSE(set_env("OSTREL_X", std::string("a\0b", 3)).has_value()); }

// True when this machine lists a Unix socket bound to `name` in the abstract namespace.
bool abstract_socket_listed(const std::string& name) {
  const std::string table = test::read_text("/proc/net/unix");
  return table.find(" @" + name + "\n") != std::string::npos;
}

TEST(InstanceLock, MachineWideGuardAndPerUserLockEachRefuseASecondHolder) {
  test::TempDir tmp, other;
  const std::string machine = "ostrel-platform-test-" + std::to_string(::getpid());
  EXPECT_EQ(acquire_instance_lock({machine, "t.lock", tmp.path()}), InstanceLockResult::Acquired);
  EXPECT_TRUE(abstract_socket_listed(machine));
  EXPECT_EQ(test::read_text(tmp / "t.lock").rfind("running ", 0), 0u);
  // The machine-wide name alone refuses a holder with a lock folder of its own (another user)...
  EXPECT_EQ(acquire_instance_lock({machine, "t.lock", other.path()}), InstanceLockResult::HeldByOther);
  // ...and the per-user lock alone one whose machine-wide name is free (another network namespace).
  EXPECT_EQ(acquire_instance_lock({machine + "-b", "t.lock", tmp.path()}), InstanceLockResult::HeldByOther);
  EXPECT_FALSE(abstract_socket_listed(machine + "-b"));  // let go with the refusal
  mark_instance_lock_clean_exit();
  EXPECT_EQ(test::read_text(tmp / "t.lock"), "stopped\n");
  // Nothing can be created: no name fits the address, no folder holds the file.
  EXPECT_EQ(acquire_instance_lock({std::string(200, 'x'), "t.lock", tmp / "missing"}),
            InstanceLockResult::Unavailable);
}

TEST(FolderLock, OneHolderAcrossProcessesWithItsStateNote) {
  test::TempDir tmp;
  const fs::path file = tmp / "runtime.lock";
  EXPECT_EQ(acquire_folder_lock(file).result, FolderLockResult::Acquired);
  EXPECT_EQ(acquire_folder_lock(file).result, FolderLockResult::HeldByOther);
  // Another process is refused as well.
  auto other = run_process("flock", {"-n", "-x", file.string(), "true"});
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(other->exit_code, 1);
  EXPECT_EQ(test::read_text(file).rfind("running " + std::to_string(::getpid()), 0), 0u);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  mark_instance_lock_clean_exit();
  EXPECT_EQ(test::read_text(file), "stopped\n");

  // A note left by a holder that died.
  test::write_text(tmp / "crashed.lock", "running 12345\n");
  EXPECT_EQ(acquire_folder_lock(tmp / "crashed.lock").result, FolderLockResult::AcquiredAbandoned);

  const FolderLock missing = acquire_folder_lock(tmp / "missing" / "runtime.lock");
  EXPECT_EQ(missing.result, FolderLockResult::Unavailable);
  EXPECT_EQ(missing.error, "No such file or directory");
  // A link in the lock file's place is not followed.
  fs::create_symlink(tmp / "elsewhere", tmp / "link.lock");
  EXPECT_EQ(acquire_folder_lock(tmp / "link.lock").result, FolderLockResult::Unavailable);
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(UserDirs, PrivateFolderAndCleanupWithoutFollowingLinks) {
  test::TempDir tmp;
  const fs::path dir = tmp / "ostrel";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(ensure_private_dir(dir).has_value());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory_symlink(dir, tmp / "link");
  EXPECT_FALSE(ensure_private_dir(tmp / "link").has_value());  // a link is never taken for the folder

  const fs::path outside = tmp / "outside.txt";
  test::write_text(outside, "keep me");
  test::write_text(dir / "old.txt", "old");
  test::write_text(dir / "new.txt", "new");
  fs::create_directory(dir / "old_folder");
  fs::create_symlink(outside, dir / "old_link");
  const auto two_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(dir / "old.txt", two_days_ago);
  fs::last_write_time(dir / "old_folder", two_days_ago);
  fs::last_write_time(outside, fs::file_time_type::clock::now());
  remove_entries_older_than(dir, std::chrono::seconds(86400));
  EXPECT_FALSE(fs::exists(dir / "old.txt"));
  EXPECT_TRUE(fs::exists(dir / "new.txt"));
  EXPECT_TRUE(fs::exists(dir / "old_folder"));
  remove_entries_older_than(dir, std::chrono::seconds(-10));  // everything counts as old now
  EXPECT_FALSE(fs::is_symlink(dir / "old_link"));
  EXPECT_EQ(test::read_text(outside), "keep me");
  EXPECT_TRUE(fs::exists(dir / "old_folder"));
}

// The bus address is settled before the window starts, so the bus library never forks the
// running program to launch a bus: a set address stays, a user bus socket is used, and without
// one the address fails at once.
TEST(SessionBus, AddressIsSettledWithoutAutolaunch) {
  const auto saved_address = get_env("DBUS_SESSION_BUS_ADDRESS");
  const auto saved_runtime_dir = get_env("XDG_RUNTIME_DIR");
  test::TempDir tmp;
  const fs::path with_bus = tmp.path() / "with";
  const fs::path without_bus = tmp.path() / "without";
  fs::create_directories(with_bus);
  fs::create_directories(without_bus);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = (with_bus / "bus").string();
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::optional<std::string> address, runtime_dir;
    std::string expected;
  } cases[] = {
      {"unix:path=/elsewhere", without_bus.string(), "unix:path=/elsewhere"},
      {std::nullopt, with_bus.string(), "unix:path=" + socket_path},
      {std::nullopt, without_bus.string(), "disabled:"},
  };
  for (const auto& c : cases) {
    if (c.address)
      (void)set_env("DBUS_SESSION_BUS_ADDRESS", *c.address);
    else
      unset_env("DBUS_SESSION_BUS_ADDRESS");
    (void)set_env("XDG_RUNTIME_DIR", *c.runtime_dir);
    settle_session_bus_address();
    EXPECT_EQ(get_env("DBUS_SESSION_BUS_ADDRESS"), c.expected) << c.expected;
  }
  ::close(fd);
  if (saved_address)
    (void)set_env("DBUS_SESSION_BUS_ADDRESS", *saved_address);
  else
    unset_env("DBUS_SESSION_BUS_ADDRESS");
  if (saved_runtime_dir)
    (void)set_env("XDG_RUNTIME_DIR", *saved_runtime_dir);
  else
    unset_env("XDG_RUNTIME_DIR");
}

// Libraries opened on first use: a present one gives its functions, a missing library or function
// an error that names it.
TEST(SharedLibrary, FindsFunctionsAndNamesWhatIsMissing) {
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  auto length = libc->find_as<std::size_t (*)(const char*)>("strlen");
  ASSERT_TRUE(length) << length.error();
  EXPECT_EQ((*length)("four"), 4u);
  const auto none = libc->find("ostrel_no_such_function");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("libc.so.6 has no ostrel_no_such_function"), std::string::npos) << none.error();

  const auto missing = SharedLibrary::open("libostrel-no-such-library.so.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("libostrel-no-such-library.so.9 could not be loaded: "))
      << missing.error();
}

// A library called by its functions' own names: the first call opens it; a library or function
// that is missing gives the call's failure value, and the reason names the library.
LibraryOnFirstUse& missing_library() {
  static LibraryOnFirstUse library("libostrel-no-such-library.so.9", "the test's missing calls");
  return library;
}

LibraryOnFirstUse& present_library() {
  static LibraryOnFirstUse library("libc.so.6", "the test's present calls");
  return library;
}

}  // namespace
}  // namespace ostrel::platform

extern "C" int ostrel_test_call_of_missing_library(int value);
extern "C" const char* ostrel_test_missing_call_of_present_library(void);
OSTREL_CALL_ON_FIRST_USE(ostrel::platform::missing_library(), -value, int,
                         ostrel_test_call_of_missing_library, (int value), (value))
OSTREL_CALL_ON_FIRST_USE(ostrel::platform::present_library(), "none", const char*,
                         ostrel_test_missing_call_of_present_library, (void), ())

namespace ostrel::platform {
namespace {

TEST(LibraryOnFirstUse, OpensOnFirstCallAndGivesFailureValuesWithTheReason) {
  EXPECT_EQ(ostrel_test_call_of_missing_library(7), -7);
  EXPECT_EQ(ostrel_test_call_of_missing_library(8), -8);  // asked once, answered the same way
  EXPECT_TRUE(std::string(missing_library().open_error())
                  .starts_with("libostrel-no-such-library.so.9 could not be loaded: "))
      << missing_library().open_error();
  EXPECT_EQ(missing_library().find("strlen"), nullptr);

  EXPECT_STREQ(ostrel_test_missing_call_of_present_library(), "none");
  EXPECT_STREQ(present_library().open_error(), "");
  auto* length = reinterpret_cast<std::size_t (*)(const char*)>(present_library().find("strlen"));
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
}

}  // namespace
}  // namespace ostrel::platform
