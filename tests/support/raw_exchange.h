// Raw bytes over one TCP connection for tests: write a request as the client would, read
// everything that comes back.
#pragma once
#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ostrel::test {

// Writes `bytes` on the connected `socket` and returns everything read until the peer closes
// or `timeout` passes (runs `io` meanwhile).
std::string exchange_on(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket,
                        const std::string& bytes, std::chrono::milliseconds timeout);

// The value of the first header `name` (lower-case, as the server writes them) in a raw HTTP
// answer; empty when there is none.
std::string header_value(const std::string& raw, const std::string& name);

}  // namespace ostrel::test
