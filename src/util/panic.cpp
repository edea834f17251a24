#include "util/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "util/log.h"

namespace ostrel {
namespace {
thread_local bool t_is_main = false;
// Thrown by panic() on a thread other than the main one; run_guarded swallows it so that only
// that thread ends.
struct ThreadPanic {};

PanicServices g_services;

[[noreturn]] void exit_process(int status) {
  if (g_services.exit_now) g_services.exit_now(status);
  std::fflush(nullptr);
  std::_Exit(status);
}
}  // namespace

void hand_in_panic_services(PanicServices services) { g_services = services; }

void mark_main_thread() { t_is_main = true; }
bool is_main_thread() { return t_is_main; }

[[noreturn]] void panic(std::string_view message, SourceLocation where) {
  log::error("ostrel_runtime", "PANIC at {}:{}:{}: {}", where.file, where.line, where.column, message);
  log::flush();
  if (t_is_main) exit_process(101);
  throw ThreadPanic{};
}

void install_panic_hook() {
  std::set_terminate([] {
    std::string what;
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "panic payload of unknown type";
      }
    } else {
      what = "terminate called without an active exception";
    }
    log::error("ostrel_runtime", "PANIC at {}:{}:{}: {}", "<unknown>", 0, 0, what);
    log::flush();
    exit_process(101);
  });
}

void run_guarded(const std::string& thread_name, const std::function<void()>& fn) {
  if (g_services.name_current_thread) g_services.name_current_thread(thread_name);
  try {
    fn();
  } catch (const ThreadPanic&) {
    // already logged
  } catch (const std::exception& e) {
    try {
      panic(fmt::format("thread '{}' failed: {}", thread_name, e.what()));
    } catch (const ThreadPanic&) {
    }
  } catch (...) {
    try {
      panic(fmt::format("thread '{}' failed with an unknown exception", thread_name));
    } catch (const ThreadPanic&) {
    }
  }
}

}  // namespace ostrel
