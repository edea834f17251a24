// A small HTTP/1.1 client over Boost.Beast for tests that talk to the real program on loopback:
// one request per connection, every step bounded by a time-out.
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ostrel::test {

struct HttpAnswer {
  unsigned status = 0;  // 0: no answer (connection failed or timed out)
  std::string content_type;
  std::string body;
};

// Sends one request to 127.0.0.1:port. A JSON body goes with "Content-Type: application/json".
inline HttpAnswer http_call(std::uint16_t port, std::string_view method, std::string_view target,
                            const std::string& api_key, std::optional<std::string> json_body = std::nullopt,
                            std::chrono::seconds timeout = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  HttpAnswer out;
  http::request<http::string_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  if (!api_key.empty()) req.set(http::field::authorization, "Bearer " + api_key);
  if (json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *json_body;
  }
  req.prepare_payload();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stream.expires_after(timeout);
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                      asio::use_awaitable);
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, asio::use_awaitable);
        out.status = res.result_int();
        out.content_type = std::string(res[http::field::content_type]);
        out.body = std::move(res.body());
      },
      [](std::exception_ptr) {});
  io.run();
  return out;
}

}  // namespace ostrel::test
