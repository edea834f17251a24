// Child processes: started without a shell (each argument reaches the program unchanged, so
// callers put "--" before positional inputs that could look like options), standard input
// from /dev/null, standard output and error captured through close-on-exec pipes and drained
// together, the child always reaped. Secret variables of this process's environment never
// reach a child.
#pragma once
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace ostrel::platform {

struct ExitStatus {
  bool exited = false;  // ended by exit(); false when ended by a signal
  int exit_code = -1;   // with exited
  int signal = 0;       // without exited
  bool success() const { return exited && exit_code == 0; }
};

struct ProcessOptions {
  std::optional<std::filesystem::path> working_dir;
  // Variables set for the child only (after the secrets were removed), for a peer that needs one.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // When it passes, the child and everything it started are killed and the child is reaped;
  // the result says timed_out. A run with a time limit gets a process group of its own so that
  // the kill also reaches the programs it started.
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request kills the child and everything it started (a run that can be stopped gets a
  // process group of its own too) and the result says stopped; the child is still reaped before
  // the run returns.
  std::stop_token stop;
  // The first bytes of standard output that are kept; the rest is read and dropped so that the
  // child never blocks on a full pipe.
  std::size_t max_output_bytes = 16u * 1024u * 1024u;
  // The last bytes of standard error that are kept (the end explains a failure best).
  std::size_t stderr_tail_bytes = 64u * 1024u;
};

// The system's words for a signal that ended a child ("Segmentation fault").
std::string signal_description(int signal);
// The signal's short name ("SIGKILL"), or "signal N" for one the system has no name for.
std::string signal_name(int signal);
// How a child ended, for a status or log line: "exited with code N" or "ended by signal N (SIGNAME)".
std::string exit_status_text(const ExitStatus& status);

struct ProcessResult : ExitStatus {
  bool timed_out = false;
  bool stopped = false;  // ended by a request of ProcessOptions::stop
  std::string stdout_text;
  std::string stderr_text;  // the tail, see ProcessOptions::stderr_tail_bytes
  bool stderr_truncated = false;
};

// Runs `program` (a path, or a name looked up in PATH) with `args` and waits for it. The error
// is the system's reason why the program could not be started.
[[nodiscard]] expected<ProcessResult, std::string> run_process(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const ProcessOptions& options = {});

// True for a variable name that is never passed to a child: the program's own credentials
// (SKETCHFAB_API_TOKEN, MATTERPORT_API_TOKEN, MATTERPORT_SDK_KEY, INTUIFACE_API_KEY, ...) and
// any name ending in _TOKEN, _SECRET, _API_KEY, _SDK_KEY, _PASSWORD or _PASSWORD_HASH.
bool is_secret_env_name(std::string_view name);

// The environment a child gets: this process's, without secret variables, plus extra.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra);

// Whether `path` is a regular file (links followed) that this process may run.
bool is_executable_file(const std::filesystem::path& path);

// The running program's own executable file, when the system can tell.
std::optional<std::filesystem::path> current_executable_path();
// The platform's suffix of executable files ("" here; ".exe" on Windows).
std::string_view executable_suffix();
// The file name of the program `name` on this platform: "ffprobe" here, "ffprobe.exe" on Windows.
std::string executable_file_name(std::string_view name);

struct SpawnOptions {
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> extra_env;  // after the secrets were removed
  // Where the child's standard output and error go (created or truncated); /dev/null when absent.
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // spawn_piped: the child's standard error goes to the null device, and stderr_pipe stays
  // closed (for a child whose error output nobody reads, so that it can never block on it).
  bool discard_stderr = false;
  // The child leads a process group of its own, so that kill() and the Stopper also end every
  // program it started (a downloader's own helpers).
  bool own_process_group = false;
};

// The largest pipe buffer the system lets an unprivileged process ask for; none when unknown.
std::optional<std::size_t> pipe_capacity_limit();

class RelayedPipeReader;

// The read end of a pipe from a child (its standard output or error), closed when destroyed.
// One thread reads it at a time.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { close(); }

  explicit operator bool() const { return fd_ >= 0; }
  // Waits for data and reads what is there, up to the buffer's size: the byte count, 0 at the
  // end of the stream, or the system's reason for a failed read.
  [[nodiscard]] expected<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer);
  // Fills the whole buffer with as few reads as the pipe allows; false at the end of the stream
  // or on a read error before the buffer was full.
  [[nodiscard]] bool read_exact(std::span<std::uint8_t> buffer);
  // Asks for a pipe buffer of `bytes`, at most the system's limit, so that a fast writer needs
  // fewer wake-ups of the reader; the capacity the pipe has afterwards, or none when the system
  // refused (the pipe keeps its old size, which still works).
  std::optional<std::size_t> set_capacity(std::size_t bytes);
  void close();

 private:
  friend class RelayedPipeReader;
  int fd_ = -1;
};

// A pipe read through a second pipe of this process's own, for a fast writer of large amounts
// (a decoder's raw pictures): the bytes move from the first pipe into the second by reference,
// without a copy, and the copy out into this process's memory is made from the second. The
// copy then never holds the first pipe's lock, which the writer needs for every write, so
// writing and reading run side by side instead of taking turns. Where the system cannot move
// pipe pages this way it reads the first pipe directly. One thread reads it at a time.
class RelayedPipeReader {
 public:
  // Bytes moved across at a time: small enough that the writer finds the lock free soon,
  // large enough that the moves cost little.
  static constexpr std::size_t kRelayBytes = std::size_t{256} << 10;

  RelayedPipeReader() = default;
  explicit RelayedPipeReader(PipeReader source);
  RelayedPipeReader(RelayedPipeReader&& other) noexcept;
  RelayedPipeReader& operator=(RelayedPipeReader&& other) noexcept;
  RelayedPipeReader(const RelayedPipeReader&) = delete;
  RelayedPipeReader& operator=(const RelayedPipeReader&) = delete;
  ~RelayedPipeReader() { close(); }

  explicit operator bool() const { return static_cast<bool>(source_); }
  // Whether the bytes go through the second pipe (false: read directly).
  bool relayed() const { return relay_read_ >= 0; }
  // As PipeReader::read_exact.
  [[nodiscard]] bool read_exact(std::span<std::uint8_t> buffer);
  void close();

 private:
  void close_relay();
  PipeReader source_;
  int relay_read_ = -1;
  int relay_write_ = -1;
  std::size_t relay_bytes_ = 0;  // moved at a time: kRelayBytes, or less when the relay is smaller
  std::size_t waiting_ = 0;      // moved into the relay and not read yet
};

// A child that runs on its own (standard input from /dev/null). Destroying a handle whose
// child still runs kills it and reaps it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] static expected<ChildProcess, std::string> spawn(const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const SpawnOptions& options = {});

  // As spawn, with the child's standard output and error on pipes this process reads (the
  // options' output files are not used).
  struct Piped;
  [[nodiscard]] static expected<Piped, std::string> spawn_piped(const std::string& program,
                                                                const std::vector<std::string>& args,
                                                                const SpawnOptions& options = {});

  int pid() const { return pid_; }
  void terminate();  // the polite stop request (TERM)
  void interrupt();  // as Ctrl+C in a terminal (INT)
  void kill();       // immediate end (KILL), of the whole process group when the child leads one
  // Waits up to timeout; the exit status once the child ended (then reaped), else nullopt.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);

  // Ends the child (and its process group when it leads one) from any thread while another
  // thread waits for it. Once the child was reaped it does nothing, so it never reaches a
  // process that took over the id.
  class Stopper {
   public:
    void kill() const;

   private:
    friend class ChildProcess;
    struct Shared;
    std::shared_ptr<Shared> shared_;
  };
  Stopper stopper() const;

 private:
  ChildProcess(int pid, int pidfd, bool group);
  void release();
  int pid_ = -1;
  int pidfd_ = -1;  // wakes a waiter when the child ends; -1 where the system has none
  std::optional<ExitStatus> status_;
  Stopper stopper_;  // reaping happens under its lock
};

// Starts a program that must outlive this process and that nobody waits for (an update helper
// that replaces its files, a player program): in a session of its own, so that neither a signal
// to this process's group nor the end of this process reaches it, with standard input, output
// and error on the null device and no other descriptor of this process, the secret variables
// left out of its environment. It is handed over to the system's reaper at once, so it never
// lingers as this process's zombie. Only `working_dir` and `extra_env` of the options are used.
// The result is its process id; the error is the system's reason (a missing program, a working
// folder that cannot be entered).
[[nodiscard]] expected<int, std::string> spawn_detached(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const SpawnOptions& options = {});

// The id of the running process.
int current_process_id();

struct ChildProcess::Piped {
  ChildProcess process;
  PipeReader stdout_pipe;
  PipeReader stderr_pipe;
};

}  // namespace ostrel::platform
