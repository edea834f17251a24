#include "support.h"

#include <array>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "api/http/server.h"
#include "support/raw_exchange.h"

namespace ostrel::api::hardening {

namespace asio = boost::asio;

std::uint16_t start_server(std::shared_ptr<const Router> router, const std::string& bind) {
  std::promise<std::uint16_t> bound;
  auto future = bound.get_future();
  std::thread([router = std::move(router), bind, p = std::move(bound)]() mutable {
    ServeOptions options;
    bool set = false;
    options.on_bound = [&](std::string_view, std::uint16_t port) {
      if (!set) p.set_value(port);
      set = true;
    };
    run_api_server(router, bind, 0, std::move(options));
  }).detach();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the test server did not bind");
  return future.get();
}

std::string send_raw(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return test::exchange_on(io, socket, bytes, timeout);
}

int status_of(const std::string& raw) {
  if (raw.size() < 12 || raw.rfind("HTTP/1.", 0) != 0) return 0;
  return std::stoi(raw.substr(9, 3));
}

int answers_in(const std::string& raw) {
  int n = 0;
  for (auto pos = raw.find("HTTP/1.1 "); pos != std::string::npos; pos = raw.find("HTTP/1.1 ", pos + 1)) ++n;
  return n;
}

runtime::SharedStateHandle state_with_key(std::optional<std::string> key) {
  auto state = runtime::SharedStateHandle::make();
  state.with_write([&](runtime::SharedState& s) { s.config.api_key = std::move(key); });
  return state;
}

ApiContext context_for(runtime::SharedStateHandle state) {
  ApiContext c;
  c.state = std::move(state);
  return c;
}

}  // namespace ostrel::api::hardening
