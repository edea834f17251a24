#include "support/ws_support.h"

#include <array>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "api/http/router.h"
#include "api/http/server.h"
#include "api/http/ws_upgrade.h"
#include "api/ws/ws_command.h"
#include "runtime/status_push.h"

namespace ostrel::api::wstest {

// ---- Server and fake loop ------------------------------------------------------------------

WsServer::WsServer(std::optional<std::string> api_key) {
  state = runtime::make_shared_state(config::Config{}, config::DataPaths::from_data_dir("/tmp/unused"),
                                     config::RuntimeMode::Standalone);
  state.with_write([&](runtime::SharedState& s) { s.config.api_key = api_key; });
  auto [tx, rx] = runtime::make_runtime_command_channel();
  commands = std::move(rx);
  context = ApiContext{std::move(tx), state, events, nullptr, nullptr};
  std::vector<Route> routes;
  routes.push_back(Route{"GET", "/ws", ws_upgrade_route(ws_command_handler(nullptr)), RouteAccess::Root});
  auto router = std::make_shared<const Router>(context, std::move(routes), AccessSettings{});

  std::promise<std::uint16_t> bound;
  auto future = bound.get_future();
  std::thread([router = std::move(router), p = std::move(bound)]() mutable {
    ServeOptions options;
    bool set = false;
    options.on_bound = [&](std::string_view, std::uint16_t bound_port) {
      if (!set) p.set_value(bound_port);
      set = true;
    };
    run_api_server(router, "127.0.0.1", 0, std::move(options));
  }).detach();
  if (future.wait_for(10s) != std::future_status::ready)
    throw std::runtime_error("the test server did not bind");
  port = future.get();
}

FakeLoop::FakeLoop(WsServer& server) : server_(server) {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto command = server_.commands.recv_for(20ms);
      if (!command) continue;
      if (const auto* yaw = command->get_if<runtime::RuntimeCommand::SetYaw>()) {
        server_.state.with_write([&](runtime::SharedState& s) { s.yaw_degrees = yaw->degrees; });
        server_.publish(runtime::build_status_text(server_.state));
      }
      std::lock_guard lk(m_);
      received_.push_back(std::move(*command));
    }
  });
}

FakeLoop::~FakeLoop() {
  thread_.request_stop();
  thread_.join();
}

std::vector<runtime::RuntimeCommand> FakeLoop::received() const {
  std::lock_guard lk(m_);
  return received_;
}

// ---- WebSocket client ------------------------------------------------------------------------

WsClient::WsClient(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers,
                   int receive_buffer)
    : ws_(io_) {
  auto& sock = beast::get_lowest_layer(ws_).socket();
  sock.open(tcp::v4());
  if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, handshake_error_);
  if (handshake_error_) return;
  ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws_.read_message_max(0);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs_;
  });
  auto done = std::make_shared<bool>(false);
  ws_.async_handshake("127.0.0.1", "/ws", [this, done](beast::error_code ec) {
    handshake_error_ = ec;
    *done = true;
  });
  if (!run_until(*done, 10s) && !handshake_error_) handshake_error_ = asio::error::timed_out;
}

bool WsClient::run_until(const bool& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    io_.restart();
    if (io_.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  return done;
}

void WsClient::start_read() {
  if (reading_) return;
  reading_ = true;
  read_done_ = false;
  buffer_.clear();
  ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
    read_error_ = ec;
    read_done_ = true;
  });
}

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
  if (read_error_) return std::nullopt;
  start_read();
  if (!run_until(read_done_, timeout)) return std::nullopt;
  reading_ = false;
  if (read_error_) return std::nullopt;
  return beast::buffers_to_string(buffer_.data());
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!read_error_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    (void)read(left);
  }
  return true;
}

bool WsClient::send(const std::string& text, bool binary, std::chrono::milliseconds timeout) {
  // One write at a time: a write that timed out earlier finishes first.
  if (!run_until(write_idle_, timeout)) return false;
  ws_.binary(binary);
  out_ = text;
  write_idle_ = false;
  ws_.async_write(asio::buffer(out_), [this](beast::error_code ec, std::size_t) {
    write_error_ = ec;
    write_idle_ = true;
  });
  return run_until(write_idle_, timeout) && !write_error_;
}

bool WsClient::ping(std::chrono::milliseconds timeout) {
  auto done = std::make_shared<bool>(false);
  auto error = std::make_shared<beast::error_code>();
  ws_.async_ping({}, [done, error](beast::error_code ec) {
    *error = ec;
    *done = true;
  });
  return run_until(*done, timeout) && !*error;
}

// ---- Raw connections -------------------------------------------------------------------------

RawConnection::RawConnection(std::uint16_t port) : socket_(io_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
}

bool RawConnection::write(const std::string& bytes) {
  beast::error_code ec;
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

namespace {
// Reads into `out` until `enough(out)` or the connection ends or the deadline passes.
template <class Enough>
void read_until_impl(asio::io_context& io, tcp::socket& socket, std::string& out, bool& ended,
                     std::chrono::milliseconds timeout, Enough enough) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 64 * 1024> chunk{};
  while (!ended && !enough(out)) {
    bool done = false;
    socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, std::size_t n) {
      out.append(chunk.data(), n);
      if (ec) ended = true;
      done = true;
    });
    while (!done) {
      io.restart();
      if (io.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) {
        socket.cancel();
        io.restart();
        io.run();
        return;
      }
    }
  }
}
}  // namespace

std::string RawConnection::read_to_end(std::chrono::milliseconds timeout) {
  read_until_impl(io_, socket_, pending_, ended_, timeout, [](const std::string&) { return false; });
  return std::exchange(pending_, {});
}

std::string RawConnection::read_head(std::chrono::milliseconds timeout) {
  read_until_impl(io_, socket_, pending_, ended_, timeout,
                  [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  const auto end = pending_.find("\r\n\r\n");
  if (end == std::string::npos) return std::exchange(pending_, {});
  std::string head = pending_.substr(0, end + 4);
  pending_.erase(0, end + 4);
  return head;
}

std::string RawConnection::read_until(const std::function<bool(const std::string&)>& enough,
                                      std::chrono::milliseconds timeout) {
  read_until_impl(io_, socket_, pending_, ended_, timeout, enough);
  return std::exchange(pending_, {});
}

std::string http_exchange(std::uint16_t port, const std::string& bytes, bool head_only,
                          std::chrono::milliseconds timeout) {
  RawConnection c(port);
  if (!c.write(bytes)) return {};
  return c.read_until(
      [&](const std::string& s) {
        const auto end = s.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        if (head_only || s.rfind("HTTP/1.1 101", 0) == 0) return true;
        const auto cl = s.find("content-length: ");
        const std::size_t length = cl == std::string::npos || cl > end ? 0 : std::stoul(s.substr(cl + 16));
        return s.size() >= end + 4 + length;
      },
      timeout);
}

}  // namespace ostrel::api::wstest
