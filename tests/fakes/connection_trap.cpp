#include "fakes/connection_trap.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ostrel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ConnectionTrap::Impl {
  explicit Impl(const std::string& address)
      : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)), host(address) {
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    io.stop();
    thread.join();
  }
  void accept() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      ++count;
      boost::system::error_code ignored;
      socket.close(ignored);
      accept();
    });
  }
  asio::io_context io;
  tcp::acceptor acceptor;
  std::string host;
  std::atomic<int> count{0};
  std::thread thread;
};

ConnectionTrap::ConnectionTrap(const std::string& address) : impl_(std::make_unique<Impl>(address)) {}
ConnectionTrap::~ConnectionTrap() = default;

std::uint16_t ConnectionTrap::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ConnectionTrap::authority() const {
  return impl_->host.find(':') != std::string::npos ? fmt::format("[{}]:{}", impl_->host, port())
                                                    : fmt::format("{}:{}", impl_->host, port());
}

std::string ConnectionTrap::url(const std::string& path) const { return "http://" + authority() + path; }

int ConnectionTrap::connections() const { return impl_->count.load(); }

}  // namespace ostrel::test
