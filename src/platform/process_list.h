// Processes of other programs, found by the executable file they run: the processes running one
// file (by its full path, never by a bare name, so another program of the same name is never
// counted), their forced end, and the wait until they are gone.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace ostrel::platform {

// Whether a process whose command line is `cmdline` (its arguments, each ended by a NUL byte) and
// whose working folder is `cwd` runs `script` through an interpreter: the script's path is the
// argument after the interpreter, or after the interpreter and one option ("sh -e script").
// A relative path is taken from `cwd`. `script` is an absolute, normalised path.
bool cmdline_runs_script(std::string_view cmdline, const std::filesystem::path& cwd,
                         const std::filesystem::path& script);

// The ids of the processes that run `executable`: the file is their program, or the interpreter
// of its "#!" line runs it as a script (cmdline_runs_script). Processes this user may not
// inspect are not counted. The error is the system's reason when the process list cannot be read.
[[nodiscard]] expected<std::vector<int>, std::string> processes_running(
    const std::filesystem::path& executable);

// The forced end of the processes running one file: which were ended, and which refused.
class ProcessEnd {
 public:
  ProcessEnd() = default;
  ProcessEnd(ProcessEnd&& other) noexcept;
  ProcessEnd& operator=(ProcessEnd&& other) noexcept;
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;
  ~ProcessEnd();

  std::vector<int> ended;                            // process ids sent the forced end
  std::vector<std::pair<int, std::string>> refused;  // process id and the system's reason

  // Waits until every ended process is gone, at most `timeout`; true when all are gone. It
  // waits on the processes themselves, not by asking again and again.
  bool wait_until_gone(std::chrono::milliseconds timeout);

 private:
  friend expected<ProcessEnd, std::string> end_processes_running(const std::filesystem::path&);
  std::vector<int> handles_;  // one per ended process, readable once it is gone
};

// Ends every process running `executable` at once (SIGKILL). Each process is checked again
// through a handle of its own just before the signal, so a process that took over an id in the
// meantime is never reached. The error is the system's reason when the list cannot be read.
[[nodiscard]] expected<ProcessEnd, std::string> end_processes_running(
    const std::filesystem::path& executable);

}  // namespace ostrel::platform
