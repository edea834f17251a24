#include "support/private_display.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/env.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_process_scoped{0};

// The display number the server wrote, once the line is complete.
std::optional<std::string> read_display_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = text.find('\n');
  if (end == std::string::npos || end == 0) return std::nullopt;
  for (std::size_t i = 0; i < end; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  return text.substr(0, end);
}

}  // namespace

PrivateDisplay::PrivateDisplay(Scope scope, const std::string& screen) : scope_(scope) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path number_file =
      std::filesystem::temp_directory_path() /
      ("ostrel-xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".txt");
  platform::SpawnOptions spawn;
  spawn.stdout_file = number_file;
  auto child = platform::ChildProcess::spawn("Xvfb",
                                             {"-displayfd", "1", "-screen", "0", screen, "+extension", "GLX",
                                              "+render", "-noreset", "-nolisten", "tcp"},
                                             spawn);
  if (!child) {
    error_ = child.error();
    return;
  }
  std::optional<std::string> number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!(number = read_display_number(number_file))) {
    if (child->wait_for(0ms) || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  std::error_code ec;
  std::filesystem::remove(number_file, ec);
  if (!number) {
    child->kill();
    (void)child->wait_for(5s);
    error_ = "no Xvfb display could be started";
    return;
  }
  name_ = ":" + *number;
  server_.emplace(std::move(*child));
  if (scope_ == Scope::Process) {
    previous_ = platform::get_env("DISPLAY");
    (void)platform::set_env("DISPLAY", name_);
    ++g_process_scoped;
  }
}

PrivateDisplay::~PrivateDisplay() {
  if (server_ && scope_ == Scope::Process) {
    if (previous_)
      (void)platform::set_env("DISPLAY", *previous_);
    else
      platform::unset_env("DISPLAY");
    --g_process_scoped;
  }
  if (server_) {
    server_->terminate();
    if (!server_->wait_for(5s)) server_->kill();
  }
}

void PrivateDisplay::kill_server() {
  if (!server_) return;
  server_->kill();
  (void)server_->wait_for(5s);
}

bool PrivateDisplay::active_in_process() { return g_process_scoped.load() > 0; }

}  // namespace ostrel::test
