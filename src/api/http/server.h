// The control server thread: one single-threaded asynchronous runtime that binds the
// listeners of the bind list and serves the router on each of them, every connection as a
// task of its own. Blocking work runs on the runtime's small pool of blocking threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http/context.h"
#include "api/http/router.h"

namespace ostrel::api {

// "host:port", with brackets around a host that holds ":" and is not bracketed yet; the host
// is trimmed first.
std::string format_bind_address(std::string_view host, std::uint16_t port);

// The listening addresses for a configured bind address, sorted byte-wise without
// duplicates; the first is the primary listener.
std::vector<std::string> build_bind_list(std::string_view bind_address, std::uint16_t port);

// Descriptors kept free of connections for the rest of the program (data files, logs, child
// processes, the display), and the most connections served at once whatever the limit.
inline constexpr std::uint64_t descriptor_reserve = 256;
inline constexpr std::size_t max_connections = 16'384;
// Connections served at once under a limit on open descriptors (0: unknown): the limit less
// the reserve (half the limit when that is small), at most max_connections. Past it new
// connections are answered 503 and closed at once.
std::size_t connection_cap(std::uint64_t open_file_limit);

// The same server over a router built elsewhere (tests and benchmarks). `on_bound` is called
// on the server thread with each bound listener's actual port.
struct ServeOptions {
  std::function<void(std::string_view entry, std::uint16_t bound_port)> on_bound;
  // When stopped (from any thread) the server ends: transfers in flight are cancelled, every
  // blocking job is waited for, then the listeners and connections close and run_api_server
  // returns.
  std::stop_token stop;
};
void run_api_server(std::shared_ptr<const Router> router, std::string bind_address, std::uint16_t port,
                    ServeOptions options = {});

// The running control server, held by start-up. Main thread.
class ServerThread {
 public:
  ServerThread() = default;
  ServerThread(ServerThread&&) noexcept = default;
  ServerThread& operator=(ServerThread&&) = delete;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  // A server still running is told to stop and left to the process exit.
  ~ServerThread();

  // At shutdown: cancels the outside transfers in flight, then waits at most `limit` for the
  // blocking jobs and the server thread to end. False when the thread was still running then
  // (it is left to the process exit).
  bool stop(std::chrono::milliseconds limit);

 private:
  friend ServerThread start_server_thread(std::shared_ptr<const Router>, std::string, std::uint16_t);
  std::stop_source stopping_;
  std::future<void> ended_;
  std::thread thread_;
};

// Starts the unnamed server thread, which binds the listeners of `bind_address` and `port` and
// serves `router` until it is stopped. Returns at once, before any bind; bind failures are logged
// by the server thread itself.
[[nodiscard]] ServerThread start_server_thread(std::shared_ptr<const Router> router, std::string bind_address,
                                               std::uint16_t port);

}  // namespace ostrel::api
