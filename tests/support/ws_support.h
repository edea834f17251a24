// Helpers of the WebSocket tests: a control server with only the /ws route on a loopback port,
// a fake runtime loop that applies yaw commands and publishes status, a WebSocket client whose
// reads wait with a time-out, and raw HTTP exchanges for the refusals.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "api/http/context.h"
#include "runtime/runtime_command.h"

namespace ostrel::api::wstest {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A control server serving GET /ws over its own context, bound to 127.0.0.1, serving until the
// test program ends.
struct WsServer {
  explicit WsServer(std::optional<std::string> api_key = std::nullopt);
  runtime::SharedStateHandle state;
  StatusBroadcast events{128};
  runtime::RuntimeCommandReceiver commands;
  ApiContext context;
  std::uint16_t port = 0;

  void publish(std::string text) const { events.send(std::move(text)); }
};

// Drains the server's command channel on a thread of its own: a SetYaw sets the shared yaw and
// publishes a status text, every command is recorded.
class FakeLoop {
 public:
  explicit FakeLoop(WsServer& server);
  ~FakeLoop();
  std::vector<runtime::RuntimeCommand> received() const;

 private:
  WsServer& server_;
  mutable std::mutex m_;
  std::vector<runtime::RuntimeCommand> received_;
  std::jthread thread_;
};

// A WebSocket client on loopback. A read that times out stays pending, so a later wait goes on
// with the same read.
class WsClient {
 public:
  // Connects and handshakes; `headers` are added to the upgrade request. `receive_buffer`
  // sets the socket's receive buffer before connecting (0: the system's default).
  explicit WsClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {},
                    int receive_buffer = 0);
  bool ok() const { return !handshake_error_; }
  const beast::error_code& handshake_error() const { return handshake_error_; }

  // The next message (text or binary), nullopt on time-out; `error()` tells whether the
  // connection ended instead.
  std::optional<std::string> read(std::chrono::milliseconds timeout = 10s);
  const beast::error_code& error() const { return read_error_; }
  // Waits until the connection ends with a read error; false on time-out.
  bool wait_closed(std::chrono::milliseconds timeout = 20s);

  // Sends one message; false when it failed or did not finish within the time-out (an
  // unfinished write goes on while the client runs, and the next send waits for it).
  bool send(const std::string& text, bool binary = false, std::chrono::milliseconds timeout = 30s);
  bool ping(std::chrono::milliseconds timeout = 5s);
  int pongs() const { return pongs_; }
  websocket::stream<beast::tcp_stream>& stream() { return ws_; }

 private:
  void start_read();
  bool run_until(const bool& done, std::chrono::milliseconds timeout);

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code handshake_error_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  beast::error_code read_error_;
  int pongs_ = 0;
  bool write_idle_ = true;
  beast::error_code write_error_;
  std::string out_;
};

// Raw HTTP: sends `bytes` on a new connection and returns the answer's head and body (for a
// 101 only the head; with `head_only` no body), or what came before the time-out.
std::string http_exchange(std::uint16_t port, const std::string& bytes, bool head_only = false,
                          std::chrono::milliseconds timeout = 10s);

// A raw TCP connection for sending frames by hand.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  bool write(const std::string& bytes);
  // Reads until the server ends the connection (or the time-out passes); everything read.
  std::string read_to_end(std::chrono::milliseconds timeout = 10s);
  // Reads until `enough` holds for what was read (or the connection ends or time runs out).
  std::string read_until(const std::function<bool(const std::string&)>& enough,
                         std::chrono::milliseconds timeout = 10s);
  // Reads up to and including the end of the answer's head.
  std::string read_head(std::chrono::milliseconds timeout = 10s);
  bool ended() const { return ended_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace ostrel::api::wstest
