#include "test_http.h"

#include "support/raw_exchange.h"

#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

namespace ostrel::api::test {

std::vector<WireResponse> parse_responses(const std::string& raw, bool head_only) {
  std::vector<WireResponse> out;
  std::size_t at = 0;
  while (at < raw.size()) {
    const auto end = raw.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    WireResponse r;
    std::string head = raw.substr(at, end - at);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
      pos = e + 2;
    }
    at = end + 4;
    if (r.status >= 200 && !head_only && r.status != 204 && r.status != 304) {
      const auto cl = r.header("content-length");
      const std::size_t n = cl ? std::stoul(*cl) : 0;
      r.body = raw.substr(at, n);
      at += n;
    }
    if (r.status == 100) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::string exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout,
                     const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address(host), port});
  return ostrel::test::exchange_on(io, socket, bytes, timeout);
}

TestServer::TestServer(std::shared_ptr<const Router> router) {
  std::promise<std::uint16_t> bound;
  auto future = bound.get_future();
  std::thread([router = std::move(router), p = std::move(bound)]() mutable {
    ServeOptions options;
    bool set = false;
    options.on_bound = [&](std::string_view, std::uint16_t port) {
      if (!set) p.set_value(port);
      set = true;
    };
    run_api_server(router, "127.0.0.1", 0, std::move(options));
  }).detach();
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the test server did not bind");
  port_ = future.get();
}

}  // namespace ostrel::api::test
