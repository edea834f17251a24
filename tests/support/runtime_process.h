// Starts the real ostrel-runtime (OSTREL_RUNTIME_EXE) for end-to-end tests:
//
//   ostrel::test::TempDir tmp;
//   auto rt = ostrel::test::RuntimeProcess::start(tmp.path() / "data");
//   ASSERT_TRUE(rt.wait_for_log("REST API on"));            // console lines, 10 s default
//   ... talk to rt.port() on loopback, read files under rt.data_dir() ...
//   rt.terminate();                                          // Ctrl+C-like orderly shutdown
//   EXPECT_EQ(rt.wait_exit(), 0);
//
// Each process gets --data-dir, --port (a free loopback port) and a single-instance guard and
// lock folder of its own (named after the data folder, so two processes on the same data folder
// collide as they would for real). Its standard error (the console log lines) and standard output go to
// files next to the data folder. A process still running when the handle goes is killed.
// The updater of each process asks a closed loopback port (OSTREL_TEST_UPDATE_MANIFEST_URL)
// unless the test's settings name a manifest address.
// Unless the test has made a private X display its own (then the program shares it), each
// process gets an Xvfb server of its own, so that programs under test side by side never share
// a display's grabs, focus or load.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace ostrel::test {

using namespace std::chrono_literals;

// A TCP port that was free on loopback a moment ago.
std::uint16_t free_tcp_port();

struct RuntimeOptions {
  std::vector<std::string> args{};                         // after --data-dir and --port
  std::vector<std::pair<std::string, std::string>> env{};  // extra variables for the child
  bool pass_port = true;                                   // add --port <free port>
  std::optional<std::filesystem::path> lock_dir{};         // default: <data_dir>.lock
  std::optional<std::string> instance_name{};              // default: named after lock_dir
  // A program and its arguments that start the runtime (setpriv, unshare...): the runtime's path
  // and arguments follow them. Empty: the runtime is started itself.
  std::vector<std::string> launcher{};
  std::string name = "runtime";  // names the output files
};

class PrivateDisplay;

class RuntimeProcess {
 public:
  // Starts the binary the test program was built with (OSTREL_RUNTIME_EXE of that program).
#ifdef OSTREL_RUNTIME_EXE
  static RuntimeProcess start(const std::filesystem::path& data_dir, RuntimeOptions options = {}) {
    return start_exe(OSTREL_RUNTIME_EXE, data_dir, std::move(options));
  }
#endif
  static RuntimeProcess start_exe(const std::filesystem::path& exe, const std::filesystem::path& data_dir,
                                  RuntimeOptions options = {});

  RuntimeProcess(RuntimeProcess&&) = default;
  RuntimeProcess& operator=(RuntimeProcess&&) = default;
  // When the test has failed (or is failing with an exception), the process's exit status (or that it still
  // runs, with its threads' stacks) and its console's tail go to standard error before it is killed.
  ~RuntimeProcess();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::uint16_t port() const { return port_; }
  int pid() const { return child_.pid(); }

  // The console so far (standard error: one JSON log line per record) and standard output.
  std::string console() const;
  std::string stdout_text() const;
  // Waits until the console holds `needle`; false on time-out.
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  // Waits until the loop runs and the control server listens: the loop's start line can come
  // before the server thread has bound its port, and a request sent then finds nothing there.
  bool wait_until_serving(std::chrono::milliseconds timeout = 10s) const;
  // The current run's log file under <data_dir>/logs (the newest runtime_*.log), if any.
  std::optional<std::filesystem::path> log_file() const;

  void terminate() { child_.terminate(); }
  void interrupt() { child_.interrupt(); }
  void kill() { child_.kill(); }
  // The exit code (or 128 + signal number), nullopt on time-out.
  // The default allows for a loop held up by a display server that several programs under test
  // share: the shutdown watchdog only starts once the loop has taken the request.
  // On time-out the console's tail and every thread's stack (through gdb, when installed) go to
  // standard error.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);
  void report_hang() const;

 private:
  RuntimeProcess(std::shared_ptr<PrivateDisplay> display, platform::ChildProcess child,
                 std::filesystem::path data_dir, std::filesystem::path out, std::filesystem::path err,
                 std::uint16_t port)
      : display_(std::move(display)),
        child_(std::move(child)),
        data_dir_(std::move(data_dir)),
        out_(std::move(out)),
        err_(std::move(err)),
        port_(port) {}
  std::shared_ptr<PrivateDisplay> display_;  // outlives the process (members go in reverse order)
  platform::ChildProcess child_;
  std::filesystem::path data_dir_, out_, err_;
  std::uint16_t port_ = 0;
  mutable bool hang_reported_ = false;
};

// A test's time-outs stretched by OSTREL_TEST_TIME_SCALE (a whole number, 1 when unset): the
// sanitizer builds start and run the program several times slower.
std::chrono::milliseconds scaled_timeout(std::chrono::milliseconds timeout);

// The "msg" member of a JSON log line with this text, as it appears in the program's log.
inline std::string msg(const std::string& text) { return "\"msg\":\"" + text + "\""; }

// Waits until pred() is true, checking every few milliseconds; false on time-out.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + scaled_timeout(timeout);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace ostrel::test
