// Helpers of the control-server tests: run a coroutine to completion, build in-memory
// requests, start the real server on a loopback port, and talk raw HTTP to it.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "api/http/router.h"
#include "api/http/server.h"

namespace ostrel::api::test {

namespace asio = boost::asio;

template <class T>
T run_sync(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline runtime::SharedStateHandle make_state(std::optional<std::string> api_key = std::nullopt) {
  auto state = runtime::SharedStateHandle::make();
  state.with_write([&](runtime::SharedState& s) { s.config.api_key = std::move(api_key); });
  return state;
}

inline ApiContext make_context(runtime::SharedStateHandle state) {
  ApiContext c;
  c.state = std::move(state);
  return c;
}

inline ApiRequest make_request(std::string method, std::string target, std::string peer = "127.0.0.1") {
  ApiRequest r;
  r.method = std::move(method);
  r.set_target(std::move(target));
  if (!peer.empty()) r.peer = Peer{boost::asio::ip::make_address(peer), 50000};
  return r;
}

// A parsed answer from the wire.
struct WireResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// Parses every answer in `raw` (a connection's whole output, answers to HEAD have no body).
std::vector<WireResponse> parse_responses(const std::string& raw, bool head_only = false);

// Sends raw bytes on a new connection to 127.0.0.1:port, then reads until the server closes
// (or the time-out passes) and returns everything read.
std::string exchange(std::uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000),
                     const std::string& host = "127.0.0.1");

// The server over `router`, bound to 127.0.0.1 on a free port, serving until the process ends.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const Router> router);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::api::test
