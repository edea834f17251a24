#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "util/byte_tail.h"

extern char** environ;

namespace ostrel::platform {
namespace {

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return true;
}

void append_capped(std::string& out, const char* data, std::size_t n, std::size_t cap) {
  if (out.size() >= cap) return;
  out.append(data, std::min(n, cap - out.size()));
}

}  // namespace

bool is_secret_env_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> suffixes = {"_TOKEN",   "_SECRET",   "_API_KEY",
                                                               "_SDK_KEY", "_PASSWORD", "_PASSWORD_HASH"};
  for (auto s : suffixes)
    if (ends_with(name, s)) return true;
  return false;
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (is_secret_env_name(name)) continue;
    bool replaced = false;
    for (const auto& [k, v] : extra)
      if (k == name) replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The argument and environment vectors of exec: the program's name, its arguments, and this
// process's environment without its secrets plus the extra variables.
struct ExecVectors {
  ExecVectors(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& extra_env)
      : env_store(child_environment(extra_env)) {
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Starts program with the prepared file actions (which it destroys) and the child's signal
// state and environment; a bare name is looked up on PATH. With own_group the child leads a new
// process group, so that one kill reaches everything it starts.
static expected<pid_t, std::string> spawn_child(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env, posix_spawn_file_actions_t& actions,
    bool own_group, bool own_session = false) {
  // Only the three standard streams reach the child, also where a library opened a socket or
  // file without close-on-exec (a decoder must never hold the server's listening socket).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The runtime blocks its shutdown signals and ignores SIGPIPE; a child starts with the
  // default dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  ExecVectors exec(program, args, extra_env);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, exec.argv.data(), exec.envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &actions, &attr, exec.argv.data(), exec.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(errno_text(rc));
  return pid;
}

// Starts program with standard input from /dev/null and standard output and error on two new
// pipes (standard error on /dev/null instead without `pipe_stderr`); the child's ends are closed
// here once it runs, the read ends stay in `out` and `err`.
static expected<pid_t, std::string> spawn_with_pipes(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    const std::optional<std::filesystem::path>& working_dir, bool own_group, Pipe& out, Pipe& err,
    bool pipe_stderr = true) {
  if (!make_pipe(out) || (pipe_stderr && !make_pipe(err))) return unexpected(errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  if (pipe_stderr)
    posix_spawn_file_actions_adddup2(&actions, err.write_end, STDERR_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (working_dir) posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
  auto spawned = spawn_child(program, args, extra_env, actions, own_group);
  if (!spawned) return spawned;
  ::close(std::exchange(out.write_end, -1));
  if (pipe_stderr) ::close(std::exchange(err.write_end, -1));
  return spawned;
}

namespace {

using Clock = std::chrono::steady_clock;

ExitStatus decode_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.exit_code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// A descriptor that becomes readable when the child ends, so that a waiter sleeps in poll()
// instead of asking again and again; -1 on kernels without pidfd_open.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The reaped status when the child has ended, without blocking.
std::optional<ExitStatus> try_reap(pid_t pid) {
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return decode_wait_status(st);
    if (r < 0 && errno == EINTR) continue;
    // 0: still running. ECHILD: reaped elsewhere, which this layer never does; report it ended.
    if (r < 0) return ExitStatus{};
    return std::nullopt;
  }
}

int poll_wait_ms(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // Rounded up, so that a wake-up never comes just before the deadline and spins.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Waits until the child ends (then reaped) or the deadline passes (nullopt).
std::optional<ExitStatus> wait_child(pid_t pid, int pidfd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (auto s = try_reap(pid)) return s;
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, poll_wait_ms(deadline)) < 0 && errno != EINTR) return std::nullopt;
    } else if (!deadline) {
      int st = 0;
      const pid_t r = ::waitpid(pid, &st, 0);
      if (r == pid) return decode_wait_status(st);
      if (r < 0 && errno != EINTR) return ExitStatus{};
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(poll_wait_ms(deadline), 5)));
    }
  }
}

// Kills the child, or its whole process group when it leads one.
void kill_child(pid_t pid, bool group) {
  if (group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The running child and the descriptors it is watched through.
struct ChildOutput {
  pid_t pid;
  bool own_group;  // kill the whole process group at the time limit
  int out_fd;
  int err_fd;
  int pidfd;  // -1 where the system has none: the end of the pipes then ends the wait
};

// Reads both pipes as data arrives until both are closed; the end of the child wakes the same
// poll and is reaped into `status`. At the deadline the child is killed and `timed_out` set.
void drain_child_output(const ChildOutput& child, const std::optional<Clock::time_point>& deadline,
                        std::size_t max_output_bytes, ProcessResult& result, util::ByteTail& err_tail,
                        std::optional<ExitStatus>& status) {
  bool out_open = true, err_open = true;
  char buf[8192];
  while (out_open || err_open) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {child.out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {child.err_fd, POLLIN, 0};
    if (!status && child.pidfd >= 0) fds[n++] = {child.pidfd, POLLIN, 0};
    const int pr = ::poll(fds, n, poll_wait_ms(deadline));
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pr == 0) {
      result.timed_out = true;
      kill_child(child.pid, child.own_group);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (fds[i].fd == child.pidfd) {
        status = try_reap(child.pid);
        continue;
      }
      const bool is_out = fds[i].fd == child.out_fd;
      const ssize_t r = ::read(fds[i].fd, buf, sizeof(buf));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      if (is_out)
        append_capped(result.stdout_text, buf, static_cast<std::size_t>(r), max_output_bytes);
      else
        err_tail.append(std::string_view(buf, static_cast<std::size_t>(r)));
    }
  }
}

}  // namespace

expected<ProcessResult, std::string> run_process(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const ProcessOptions& options) {
  Pipe out, err;
  const bool own_group = options.timeout.has_value() || options.stop.stop_possible();
  auto spawned = spawn_with_pipes(program, args, options.extra_env, options.working_dir, own_group, out, err);
  if (!spawned) return unexpected(spawned.error());
  const pid_t pid = *spawned;
  const Fd pidfd{open_pidfd(pid)};

  ProcessResult result;
  // The kill reaches the group while its leader is unreaped or any program it started runs (the
  // group's id stays taken until then); after the run it is never sent.
  std::mutex stop_mutex;
  bool ended = false;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (options.stop.stop_possible())
    on_stop.emplace(options.stop, std::function<void()>([&] {
                      std::lock_guard lock(stop_mutex);
                      if (ended) return;
                      result.stopped = true;
                      kill_child(pid, true);
                    }));
  std::optional<ExitStatus> status;
  util::ByteTail err_tail(options.stderr_tail_bytes);
  const auto deadline = options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  drain_child_output(ChildOutput{pid, own_group, out.read_end, err.read_end, pidfd.fd}, deadline,
                     options.max_output_bytes, result, err_tail, status);

  // A child that closed its pipes may still run: it keeps its time limit.
  if (!status && !result.timed_out) {
    status = wait_child(pid, pidfd.fd, deadline);
    if (!status) {
      result.timed_out = true;
      kill_child(pid, own_group);
    }
  }
  if (!status) status = wait_child(pid, pidfd.fd, std::nullopt);
  {
    std::lock_guard lock(stop_mutex);
    ended = true;
  }
  on_stop.reset();
  static_cast<ExitStatus&>(result) = *status;
  result.stderr_truncated = err_tail.truncated();
  result.stderr_text = err_tail.take();
  return result;
}

}  // namespace ostrel::platform

namespace ostrel::platform {
std::optional<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}
std::string_view executable_suffix() { return ""; }
std::string executable_file_name(std::string_view name) {
  return std::string(name) + std::string(executable_suffix());
}
}  // namespace ostrel::platform

namespace ostrel::platform {

struct ChildProcess::Stopper::Shared {
  std::mutex mutex;
  pid_t pid = -1;
  bool group = false;
  bool reaped = false;
};

namespace {

// True once the child has ended, without reaping it (it stays a zombie, so its id is not reused).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid != 0;
    if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
  }
}

}  // namespace

ChildProcess::ChildProcess(int pid, int pidfd, bool group) : pid_(pid), pidfd_(pidfd) {
  stopper_.shared_ = std::make_shared<Stopper::Shared>();
  stopper_.shared_->pid = pid;
  stopper_.shared_->group = group;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_), stopper_(std::move(other.stopper_)) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    status_ = other.status_;
    stopper_ = std::move(other.stopper_);
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !status_) {
    kill();
    (void)wait_for(std::chrono::hours(24 * 365));
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

ChildProcess::Stopper ChildProcess::stopper() const { return stopper_; }

void ChildProcess::Stopper::kill() const {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (shared_->reaped || shared_->pid <= 0) return;
  kill_child(shared_->pid, shared_->group);
}

expected<ChildProcess, std::string> ChildProcess::spawn(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = options.stdout_file ? options.stdout_file->string() : "/dev/null";
  const std::string err = options.stderr_file ? options.stderr_file->string() : "/dev/null";
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());

  auto spawned = spawn_child(program, args, options.extra_env, actions, options.own_process_group);
  if (!spawned) return unexpected(spawned.error());
  return ChildProcess(*spawned, open_pidfd(*spawned), options.own_process_group);
}

namespace {

// The program's file: a path as given, a bare name looked up on PATH (as posix_spawnp does).
std::optional<std::string> program_file(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  for (const auto& folder : search_path_folders()) {
    const auto candidate = (folder / program).string();
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// What the two forked processes of spawn_detached report on the parent's pipe: 'P' and the
// grandchild's id from the middle process, 'E' and errno from a grandchild whose exec failed.
struct DetachReport {
  char tag = 0;
  std::int32_t value = 0;
};

[[noreturn]] void report_and_exit(int fd, char tag, std::int32_t value, int status) {
  const DetachReport report{tag, value};
  [[maybe_unused]] const auto n = ::write(fd, &report, sizeof report);
  ::_exit(status);
}

}  // namespace

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

expected<int, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                          const SpawnOptions& options) {
  // Everything the children need is made before the fork: after it, only calls that are safe
  // in a forked copy of a threaded process are made.
  const auto file = program_file(program);
  if (!file) return unexpected(errno_text(ENOENT));
  ExecVectors exec(program, args, options.extra_env);
  const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();
  Pipe report;
  if (!make_pipe(report)) return unexpected(errno_text(errno));

  const pid_t middle = ::fork();
  if (middle < 0) return unexpected(errno_text(errno));
  if (middle == 0) {
    // The middle process: a session of its own, the grandchild, then gone at once, so the
    // grandchild is taken over by the system's reaper and never lingers as this one's zombie.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report_and_exit(report.write_end, 'E', errno, 1);
    if (grandchild > 0) report_and_exit(report.write_end, 'P', grandchild, 0);
    const int fd = ::dup2(report.write_end, 3);
    if (fd < 0) report_and_exit(report.write_end, 'E', errno, 127);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    const int null_in = ::open("/dev/null", O_RDONLY);
    const int null_out = ::open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) report_and_exit(3, 'E', errno, 127);
    ::dup2(null_in, STDIN_FILENO);
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(null_out, STDERR_FILENO);
    if (null_in > STDERR_FILENO && null_in != 3) ::close(null_in);
    if (null_out > STDERR_FILENO && null_out != 3) ::close(null_out);
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) report_and_exit(3, 'E', errno, 127);
    // The runtime blocks its shutdown signals and ignores SIGPIPE; the program starts with the
    // default dispositions and an empty mask.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(file->c_str(), exec.argv.data(), exec.envp.data());
    report_and_exit(3, 'E', errno, 127);
  }

  ::close(std::exchange(report.write_end, -1));
  std::optional<int> started;
  std::optional<int> failed;
  DetachReport r;
  for (;;) {
    const auto n = ::read(report.read_end, &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;  // the end: both children let go of the pipe
    if (r.tag == 'P') started = r.value;
    if (r.tag == 'E') failed = r.value;
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed) return unexpected(errno_text(*failed));
  if (!started) return unexpected(errno_text(ECHILD));
  return *started;
}

int current_process_id() { return static_cast<int>(::getpid()); }

expected<ChildProcess::Piped, std::string> ChildProcess::spawn_piped(const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const SpawnOptions& options) {
  Pipe out, err;
  auto spawned = spawn_with_pipes(program, args, options.extra_env, options.working_dir,
                                  options.own_process_group, out, err, !options.discard_stderr);
  if (!spawned) return unexpected(spawned.error());
  Piped piped{ChildProcess(*spawned, open_pidfd(*spawned), options.own_process_group),
              PipeReader(std::exchange(out.read_end, -1)), PipeReader(std::exchange(err.read_end, -1))};
  return piped;
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}
void ChildProcess::interrupt() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGINT);
}
void ChildProcess::kill() {
  if (pid_ > 0 && !status_) stopper_.kill();
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  // The child is reaped only under the stopper's lock, so a stop from another thread either
  // reaches the child (running or a zombie) or sees that it is gone.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (has_ended(pid_)) {
      std::lock_guard lock(stopper_.shared_->mutex);
      status_ = wait_child(pid_, pidfd_, std::nullopt);
      stopper_.shared_->reaped = true;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, poll_wait_ms(deadline)) < 0 && errno != EINTR) return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(poll_wait_ms(deadline), 5)));
    }
  }
}

}  // namespace ostrel::platform
