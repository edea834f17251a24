// Broken invariants. panic() logs "PANIC at {file}:{line}:{column}: {message}" and ends the
// calling thread; on the main thread the process exits with status 101.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "util/source_location.h"

namespace ostrel {

[[noreturn]] void panic(std::string_view message, SourceLocation where = SourceLocation::current());

// Installs the process-wide last resort: an exception that escapes everything (or any other
// call of std::terminate) is logged as a panic, then the process exits with status 101.
void install_panic_hook();

// The two services of the operating system a panic uses, handed in by start-up from the platform
// layer (which sits above util). Until then threads keep the name they inherit, and a panic on the
// main thread flushes the C streams and ends the process through std::_Exit. Hand them in before
// the first thread starts.
struct PanicServices {
  void (*name_current_thread)(const std::string& name) = nullptr;
  // Must not return.
  void (*exit_now)(int status) = nullptr;
};
void hand_in_panic_services(PanicServices services);

// Marks the calling thread as the main thread (a panic there exits the process with 101).
void mark_main_thread();
bool is_main_thread();

// Runs fn on the calling thread, named thread_name; an exception escaping fn becomes a panic
// of that thread, and a panic ends only that thread.
void run_guarded(const std::string& thread_name, const std::function<void()>& fn);

// Starts a named thread whose body runs under run_guarded. Fn may take a std::stop_token.
template <class Fn>
std::jthread spawn_thread(std::string name, Fn&& fn) {
  return std::jthread([name = std::move(name), fn = std::forward<Fn>(fn)](std::stop_token st) mutable {
    run_guarded(name, [&] {
      if constexpr (std::is_invocable_v<Fn&, std::stop_token>)
        fn(st);
      else
        fn();
    });
  });
}

}  // namespace ostrel
