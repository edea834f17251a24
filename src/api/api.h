// The control server: HTTP API under /api/v1, the dashboard's root routes and the static
// showcase folder, served on the configured addresses by a thread of its own. Start-up calls
// start_api_server once and stops the server at shutdown; nothing else of the server is reached
// from other areas.
#pragma once
#include <chrono>
#include <cstdint>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "api/context.h"

namespace ostrel::api {

// The running control server, held by start-up. Main thread.
class ApiServer {
 public:
  ApiServer() = default;
  ApiServer(ApiServer&&) noexcept = default;
  ApiServer& operator=(ApiServer&&) = delete;
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  // A server still running is told to stop and left to the process exit.
  ~ApiServer();

  // At shutdown: cancels the outside transfers in flight, then waits at most `limit` for the
  // blocking jobs and the server thread to end. False when the thread was still running then
  // (it is left to the process exit).
  bool stop(std::chrono::milliseconds limit);

 private:
  friend ApiServer start_api_server(runtime::RuntimeCommandSender, runtime::SharedStateHandle,
                                    StatusBroadcast, std::string, std::uint16_t);
  std::stop_source stopping_;
  std::future<void> ended_;
  std::thread thread_;
};

// Builds the context (and its HTTP client) and starts the unnamed server thread, which binds
// the listeners of `bind_address` and `port` and serves until it is stopped. Returns at once,
// before any bind; bind failures are logged by the server thread itself.
[[nodiscard]] ApiServer start_api_server(runtime::RuntimeCommandSender commands,
                                         runtime::SharedStateHandle state, StatusBroadcast events,
                                         std::string bind_address, std::uint16_t port);

}  // namespace ostrel::api
