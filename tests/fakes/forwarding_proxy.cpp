#include "fakes/forwarding_proxy.h"

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "util/ascii.h"

namespace ostrel::test {
namespace asio = boost::asio;
using asio::ip::tcp;

std::string ForwardingProxy::rewrite(const std::string& head, ProxyStyle style, const std::string& client) {
  // Split into the request line and the field lines (without the final empty line).
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  const auto is_xff = [](const std::string& line) {
    return util::ascii_lower(line.substr(0, line.find(':'))) == "x-forwarded-for";
  };
  const auto value_of = [](const std::string& line) {
    return std::string(util::trim_blanks(std::string_view(line).substr(line.find(':') + 1)));
  };
  std::vector<std::string> out;
  std::string joined;
  for (const auto& line : lines) {
    if (style == ProxyStyle::Nginx && is_xff(line)) {
      joined += (joined.empty() ? "" : ", ") + value_of(line);
      continue;
    }
    if (util::ascii_lower(line).starts_with("connection:")) continue;
    out.push_back(line);
  }
  switch (style) {
    case ProxyStyle::Nginx:
      out.push_back("X-Forwarded-For: " + (joined.empty() ? client : joined + ", " + client));
      break;
    case ProxyStyle::Haproxy:
      out.push_back("X-Forwarded-For: " + client);
      break;
    case ProxyStyle::RealIp:
      out.push_back("X-Real-IP: " + client);
      break;
    case ProxyStyle::Hidden:
      out.push_back("Forwarded: for=_hidden;proto=https");
      break;
  }
  // The proxy ends TLS for its clients and says so.
  out.push_back("X-Forwarded-Proto: https");
  out.push_back("Connection: close");
  std::string result;
  for (const auto& line : out) result += line + "\r\n";
  return result + "\r\n";
}

struct ForwardingProxy::Impl {
  std::uint16_t upstream = 0;
  ProxyStyle style = ProxyStyle::Nginx;
  std::string client;
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::vector<std::thread> connections;

  void relay(tcp::socket socket) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(socket, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string data(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
    const auto head_end = data.find("\r\n\r\n") + 4;
    const std::string upstream_bytes =
        rewrite(data.substr(0, head_end), style, client) + data.substr(head_end);
    asio::io_context up_io;
    tcp::socket up(up_io);
    up.connect({asio::ip::make_address("127.0.0.1"), upstream}, ec);
    if (ec) return;
    asio::write(up, asio::buffer(upstream_bytes), ec);
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
      const std::size_t n = up.read_some(asio::buffer(chunk), ec);
      if (n > 0) asio::write(socket, asio::buffer(chunk.data(), n), ec);
      if (ec) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }
};

ForwardingProxy::ForwardingProxy(std::uint16_t upstream_port, ProxyStyle style, std::string client_address)
    : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream_port;
  impl_->style = style;
  impl_->client = std::move(client_address);
  impl_->thread = std::thread([impl = impl_.get()] {
    while (!impl->stopping) {
      boost::system::error_code ec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, ec);
      if (ec || impl->stopping) break;
      impl->connections.emplace_back([impl, s = std::move(socket)]() mutable { impl->relay(std::move(s)); });
    }
  });
}

ForwardingProxy::~ForwardingProxy() {
  impl_->stopping = true;
  boost::system::error_code ec;
  // Wake the accept with a connection of our own, then wait for the relays.
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
  impl_->thread.join();
  for (auto& t : impl_->connections) t.join();
}

std::uint16_t ForwardingProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace ostrel::test
