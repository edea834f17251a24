#include "support/runtime_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "support/private_display.h"
#include "support/temp_dir.h"

namespace ostrel::test {
namespace fs = std::filesystem;

std::chrono::milliseconds scaled_timeout(std::chrono::milliseconds timeout) {
  static const int scale = [] {
    const char* text = std::getenv("OSTREL_TEST_TIME_SCALE");
    const int value = text ? std::atoi(text) : 1;
    return value >= 1 ? value : 1;
  }();
  return timeout * scale;
}

namespace {

// The lowest port the system hands out for outgoing connections (32768 unless configured).
int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return range >> low ? low : 0;
}

bool port_bindable(std::uint16_t port) {
  boost::asio::io_context io;
  for (const char* address : {"127.0.0.1", "::1"}) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor acceptor(io);
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address), port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    // A loopback family this machine lacks does not make the port unusable.
    if (ec && ec != boost::asio::error::address_family_not_supported &&
        ec != boost::system::errc::address_not_available)
      return false;
  }
  return true;
}

}  // namespace

std::uint16_t free_tcp_port() {
  // A port the kernel picks (bind to port 0) lies in the range it also gives outgoing connections:
  // between the choice and the program's own bind, any process's connection may take it as its
  // local port (a test then sees "Address already in use"). Ports below that range are never
  // taken so; a lock file per port keeps the test processes running side by side from choosing
  // the same one, held until this process ends.
  static std::mutex choosing;
  const std::lock_guard lock(choosing);
  const int below = first_ephemeral_port();
  constexpr int kLowest = 20000;
  if (below > kLowest + 1000) {
    const fs::path folder = fs::temp_directory_path() / "ostrel-test-ports";
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, below - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      const std::string path = (folder / std::to_string(port)).string();
      const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_bindable(port)) {
        ::close(fd);
        continue;
      }
      return port;  // the descriptor stays open, and the lock with it
    }
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

RuntimeProcess RuntimeProcess::start_exe(const fs::path& exe, const fs::path& data_dir,
                                         RuntimeOptions options) {
  const fs::path base = data_dir.parent_path();
  const fs::path lock_dir = options.lock_dir.value_or(fs::path(data_dir.string() + ".lock"));
  std::error_code ec;
  fs::create_directories(lock_dir, ec);
  std::vector<std::string> args = {"--data-dir", data_dir.string()};
  std::uint16_t port = 0;
  if (options.pass_port) {
    port = free_tcp_port();
    args.push_back("--port");
    args.push_back(std::to_string(port));
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  platform::SpawnOptions spawn;
  std::shared_ptr<PrivateDisplay> display;
  if (!PrivateDisplay::active_in_process()) {
    display = std::make_shared<PrivateDisplay>(PrivateDisplay::Scope::Child);
    if (!display->ok())
      throw std::runtime_error("could not start a display for the program: " + display->error());
    spawn.extra_env.emplace_back("DISPLAY", display->name());
  }
  // No program under test reaches the maker's update server: unless the test's settings name a
  // manifest address, the updater asks a loopback port where nothing listens (the check fails at
  // once and the program runs on).
  spawn.extra_env.emplace_back("OSTREL_TEST_UPDATE_MANIFEST_URL", "http://127.0.0.1:1/native/latest.json");
  spawn.extra_env.insert(spawn.extra_env.end(), options.env.begin(), options.env.end());
  spawn.extra_env.emplace_back("OSTREL_INSTANCE_LOCK_DIR", lock_dir.string());
  // The machine-wide guard is named after the lock folder unless the test names it, so that
  // programs under test side by side (of this and other test runs) never meet in it.
  spawn.extra_env.emplace_back("OSTREL_INSTANCE_NAME", options.instance_name.value_or(fmt::format(
                                                           "OstrelVuriduzevIrezeza-test-{:016x}",
                                                           std::hash<std::string>{}(lock_dir.string()))));
  spawn.stdout_file = base / (options.name + ".stdout");
  spawn.stderr_file = base / (options.name + ".stderr");
  std::string program = exe.string();
  if (!options.launcher.empty()) {
    args.insert(args.begin(), program);
    args.insert(args.begin(), options.launcher.begin() + 1, options.launcher.end());
    program = options.launcher.front();
  }
  auto child = platform::ChildProcess::spawn(program, args, spawn);
  if (!child) throw std::runtime_error("could not start " + exe.string() + ": " + child.error());
  return RuntimeProcess(std::move(display), std::move(*child), data_dir, *spawn.stdout_file,
                        *spawn.stderr_file, port);
}

std::string RuntimeProcess::console() const { return read_text(err_); }
std::string RuntimeProcess::stdout_text() const { return read_text(out_); }

bool RuntimeProcess::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return console().find(needle) != std::string::npos; }, timeout);
}

bool RuntimeProcess::wait_until_serving(std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        const std::string text = console();
        return text.find("Runtime started") != std::string::npos &&
               text.find("REST API listening on") != std::string::npos;
      },
      timeout);
}

std::optional<fs::path> RuntimeProcess::log_file() const {
  std::optional<fs::path> newest;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir_ / "logs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("runtime_", 0) != 0 || it->path().extension() != ".log") continue;
    if (!newest || name > newest->filename().string()) newest = it->path();
  }
  return newest;
}

namespace {
// The last `max` bytes of a text, from a line start.
std::string tail_of(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text;
  const std::size_t from = text.find('\n', text.size() - max);
  return from == std::string::npos ? text.substr(text.size() - max) : text.substr(from + 1);
}
}  // namespace

void RuntimeProcess::report_hang() const {
  if (hang_reported_) return;
  hang_reported_ = true;
  std::fprintf(stderr, "--- runtime %d still running; console tail:\n%s\n", child_.pid(),
               tail_of(console(), 6000).c_str());
  // Every thread's stack, when a debugger is at hand: a hang on a loaded machine is seldom
  // seen twice.
  const std::string cmd = "command -v gdb >/dev/null 2>&1 && timeout 60 gdb -p " +
                          std::to_string(child_.pid()) +
                          " -batch -nx -ex 'thread apply all bt 25' 2>/dev/null | grep -E '^(Thread|#)'";
  std::fprintf(stderr, "--- thread stacks:\n");
  std::fflush(stderr);
  if (FILE* pipe = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) std::fputs(buf, stderr);
    ::pclose(pipe);
  }
  std::fprintf(stderr, "--- end of report\n");
  std::fflush(stderr);
}

RuntimeProcess::~RuntimeProcess() {
  // An exception on its way out of the test body is a failure not recorded yet.
  if (child_.pid() <= 0 || (!::testing::Test::HasFailure() && std::uncaught_exceptions() == 0)) return;
  if (auto st = child_.wait_for(0ms)) {
    std::fprintf(stderr, "--- runtime %d ended (%s %d); console tail:\n%s\n--- end of report\n", child_.pid(),
                 st->exited ? "exit" : "signal", st->exited ? st->exit_code : st->signal,
                 tail_of(console(), 6000).c_str());
  } else {
    report_hang();
  }
  std::fflush(stderr);
}

std::optional<int> RuntimeProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto st = child_.wait_for(scaled_timeout(timeout));
  if (!st) {
    report_hang();
    return std::nullopt;
  }
  return st->exited ? st->exit_code : 128 + st->signal;
}

}  // namespace ostrel::test
