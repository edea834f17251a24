// The program's start-up sequence: command line, single-instance guard, data folder, settings,
// logging, diagnostics, shared state, background threads, firewall rule, control server, the
// start-up profile and the run loop of the run mode, strictly in that order.
#pragma once
#include <string>
#include <vector>

namespace ostrel::runtime {

// An error that ends the start-up: its message and the chain of causes below it.
struct StartupError {
  std::string message;
  std::vector<std::string> causes;
};

// "Error: <message>" and, with causes, a blank line, "Caused by:" and one indented cause per
// line; the text ends with a line break.
std::string describe_startup_error(const StartupError& error);

// Runs the whole sequence on the main thread and returns the process's exit status: 0 after
// the run loop ended, 1 after a start-up error (written to standard error) or when another
// instance runs, 2 or 0 when the command line asks to stop (bad arguments, help).
int run_runtime(int argc, char** argv);

}  // namespace ostrel::runtime
