#include "support/raw_exchange.h"

#include <array>
#include <functional>

#include <boost/asio/write.hpp>

namespace ostrel::test {

namespace asio = boost::asio;

std::string exchange_on(asio::io_context& io, asio::ip::tcp::socket& socket, const std::string& bytes,
                        std::chrono::milliseconds timeout) {
  std::string received;
  std::array<char, 65536> buf{};
  asio::async_write(socket, asio::buffer(bytes), [](boost::system::error_code, std::size_t) {});
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      received.append(buf.data(), n);
      if (!ec) read_more();
    });
  };
  read_more();
  io.run_for(timeout);
  return received;
}

std::string header_value(const std::string& raw, const std::string& name) {
  const auto head = raw.substr(0, raw.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace ostrel::test
