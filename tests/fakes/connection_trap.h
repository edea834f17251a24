// A loopback listener that only counts the connections made to it: what a test points a
// refused address at, to show that nothing reached it. Each connection is closed at once.
//
//   ostrel::test::ConnectionTrap trap("127.0.0.2");
//   ... hand out trap.url("/x") ...
//   EXPECT_EQ(trap.connections(), 0);
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::test {

class ConnectionTrap {
 public:
  // Listens on `address` ("127.0.0.2", "::1", ...) on a free port.
  explicit ConnectionTrap(const std::string& address = "127.0.0.2");
  ~ConnectionTrap();
  ConnectionTrap(const ConnectionTrap&) = delete;
  ConnectionTrap& operator=(const ConnectionTrap&) = delete;

  std::uint16_t port() const;
  // "http://<address>:<port><path>", an IPv6 address in brackets.
  std::string url(const std::string& path = "/") const;
  // "<address>:<port>", as a proxy names the target.
  std::string authority() const;
  int connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::test
