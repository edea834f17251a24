#include "platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

namespace ostrel::platform {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::system_category().message(err); }

std::optional<int> parse_pid(const char* name) {
  int pid = 0;
  const char* end = name + std::strlen(name);
  const auto [ptr, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  return pid;
}

// A file of /proc: empty when it cannot be read, also when its process ends while it is read (the
// read then fails with "No such process", which a stream buffer would throw).
std::string read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<fs::path> read_link(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target;
}

// The file being looked for, as the system names it in /proc: its canonical path, and for a
// script the program that runs it (the "#!" line's interpreter, or the program that "env" is
// told to find).
struct Target {
  fs::path path;
  std::optional<fs::path> interpreter;     // canonical
  std::optional<std::string> env_program;  // "#!/usr/bin/env python3": "python3"
};

void read_interpreter(Target& target) {
  std::ifstream in(target.path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("#!")) return;
  std::istringstream words(line.substr(2));
  std::string program, first_arg;
  words >> program >> first_arg;
  if (program.empty()) return;
  std::error_code ec;
  const fs::path interpreter = fs::canonical(program, ec);
  if (ec) return;
  if (interpreter.filename() == "env" && !first_arg.empty() && !first_arg.starts_with('-'))
    target.env_program = first_arg;
  else
    target.interpreter = interpreter;
}

std::optional<Target> target_of(const fs::path& executable) {
  std::error_code ec;
  Target target{fs::canonical(executable, ec), {}, {}};
  if (ec) return std::nullopt;
  read_interpreter(target);
  return target;
}

bool runs_interpreter(const fs::path& exe, const Target& target) {
  if (target.interpreter) return exe == *target.interpreter;
  // "python3" names /usr/bin/python3.11 once the links are followed.
  return target.env_program && exe.filename().string().starts_with(*target.env_program);
}

bool process_runs(int pid, const Target& target) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  const auto exe = read_link(proc / "exe");
  if (!exe) return false;  // gone, a kernel thread, a zombie, or not ours to inspect
  if (*exe == target.path) return true;
  if (!runs_interpreter(*exe, target)) return false;
  const auto cwd = read_link(proc / "cwd");
  return cmdline_runs_script(read_small_file(proc / "cmdline"), cwd.value_or(fs::path("/")), target.path);
}

expected<std::vector<int>, std::string> scan(const Target& target) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return unexpected(errno_text(errno));
  std::vector<int> out;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = parse_pid(entry->d_name);
    if (pid && process_runs(*pid, target)) out.push_back(*pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int open_process_handle(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int send_kill(int handle) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0));
}

}  // namespace

bool cmdline_runs_script(std::string_view cmdline, const fs::path& cwd, const fs::path& script) {
  std::vector<std::string_view> args;
  while (!cmdline.empty() && args.size() < 3) {
    const auto nul = cmdline.find('\0');
    args.push_back(cmdline.substr(0, nul));
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  // The interpreter, then the script, or the interpreter, one option and the script.
  auto names_script = [&](std::string_view arg) {
    if (arg.empty()) return false;
    fs::path p(arg);
    if (p.is_relative()) p = cwd / p;
    p = p.lexically_normal();
    if (p == script) return true;
    if (p.filename() != script.filename()) return false;
    std::error_code ec;
    return fs::canonical(p, ec) == script && !ec;
  };
  if (args.size() >= 2 && names_script(args[1])) return true;
  return args.size() >= 3 && args[1].starts_with('-') && names_script(args[2]);
}

expected<std::vector<int>, std::string> processes_running(const fs::path& executable) {
  const auto target = target_of(executable);
  if (!target) return std::vector<int>{};  // a file that is not there runs nowhere
  return scan(*target);
}

ProcessEnd::ProcessEnd(ProcessEnd&& other) noexcept
    : ended(std::move(other.ended)), refused(std::move(other.refused)), handles_(std::move(other.handles_)) {
  other.handles_.clear();
}

ProcessEnd& ProcessEnd::operator=(ProcessEnd&& other) noexcept {
  if (this != &other) {
    for (const int fd : handles_) ::close(fd);
    ended = std::move(other.ended);
    refused = std::move(other.refused);
    handles_ = std::move(other.handles_);
    other.handles_.clear();
  }
  return *this;
}

ProcessEnd::~ProcessEnd() {
  for (const int fd : handles_) ::close(fd);
}

bool ProcessEnd::wait_until_gone(std::chrono::milliseconds timeout) {
  std::vector<pollfd> waiting;
  for (const int fd : handles_) waiting.push_back(pollfd{fd, POLLIN, 0});
  const auto deadline = Clock::now() + timeout;
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) return false;
    std::erase_if(waiting, [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; });
  }
  return true;
}

expected<ProcessEnd, std::string> end_processes_running(const fs::path& executable) {
  ProcessEnd out;
  const auto target = target_of(executable);
  if (!target) return out;
  auto pids = scan(*target);
  if (!pids) return unexpected(std::move(pids.error()));
  for (const int pid : *pids) {
    const int handle = open_process_handle(pid);
    if (handle < 0) {
      if (errno != ESRCH) out.refused.emplace_back(pid, errno_text(errno));
      continue;  // ESRCH: it ended by itself
    }
    // The handle holds this very process: checked again, the signal cannot reach a newcomer.
    if (!process_runs(pid, *target)) {
      ::close(handle);
      continue;
    }
    if (send_kill(handle) != 0) {
      const int err = errno;
      ::close(handle);
      if (err != ESRCH) out.refused.emplace_back(pid, errno_text(err));
      continue;
    }
    out.ended.push_back(pid);
    out.handles_.push_back(handle);
  }
  return out;
}

}  // namespace ostrel::platform
