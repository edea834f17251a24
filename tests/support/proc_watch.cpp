#include "support/proc_watch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ostrel::test {
namespace {

struct Stat {
  char state = '?';
  int ppid = -1;
};

// /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and parentheses.
bool read_stat(int pid, Stat& out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  out.state = line[close + 2];
  out.ppid = std::stoi(line.substr(close + 4));
  return true;
}

}  // namespace

std::vector<int> children_of(int parent) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat st;
    if (read_stat(std::stoi(name), st) && st.ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<int> own_children() { return children_of(static_cast<int>(::getpid())); }

bool process_ended(int pid) {
  Stat st;
  return !read_stat(pid, st) || st.state == 'Z' || st.state == 'X';
}

bool wait_until_ended(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ostrel::test
