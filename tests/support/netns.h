// A network namespace of the test's own, joined to this one by a veth pair, so that a test can
// reach a server from an address that is not loopback:
//
//   auto ns = ostrel::test::NetNamespace::create();
//   if (!ns) GTEST_SKIP() << ns.error();
//   // server bound to 0.0.0.0 (or to ns->host_address()) in this namespace
//   auto socket = ns->connect(io, ns->host_address(), port);  // peer is ns->inside_address()
//
// The pair gets a /30 of 10.0.0.0/8 chosen from the process id and a counter, so that test
// programs side by side do not collide; all its traffic stays on this machine. Creation needs
// the right to add namespaces and links (root here); where that is refused, create() says why
// and the test skips. The namespace and both ends of the pair go with the handle.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/raw_exchange.h"
#include "util/expected.h"

namespace ostrel::test {

class NetNamespace {
 public:
  // Makes the namespace and the pair with its addresses; the error says why it could not.
  static expected<NetNamespace, std::string> create();

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&&) = delete;
  ~NetNamespace();

  const std::string& name() const { return name_; }
  // The pair's address on this side (the address a server here is reached at).
  const std::string& host_address() const { return host_address_; }
  // The pair's address inside the namespace (the peer address a server here sees).
  const std::string& inside_address() const { return inside_address_; }

  // Runs `fn` on a thread that has joined the namespace and waits for it. Sockets opened there
  // belong to the namespace for their whole life, wherever they are used afterwards.
  void run_inside(const std::function<void()>& fn) const;

  // A TCP connection opened inside the namespace to address:port, for use with `io`. Throws
  // boost::system::system_error when the connection fails.
  boost::asio::ip::tcp::socket connect(boost::asio::io_context& io, const std::string& address,
                                       std::uint16_t port) const;

  // Sends `bytes` from inside the namespace to address:port on a new connection and returns
  // everything read until the server closes or `timeout_ms` passes.
  std::string exchange(const std::string& address, std::uint16_t port, const std::string& bytes,
                       int timeout_ms = 10'000) const;

 private:
  NetNamespace() = default;
  std::string name_;
  std::string host_link_;
  std::string host_address_;
  std::string inside_address_;
  bool owned_ = false;
};

}  // namespace ostrel::test
