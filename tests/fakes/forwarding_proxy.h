// A reverse proxy on loopback that relays each request to an upstream port and names the
// client the way common proxies do, so tests see what the server sees behind one:
//   - Nginx: the client's X-Forwarded-For lines are joined with ", " and the client address
//     appended to them in one line (proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for);
//   - Haproxy: the client's lines stay and one more line with the client address is added at
//     the end (option forwardfor);
//   - RealIp: X-Real-IP is set to the client address and nothing else (proxy_set_header
//     X-Real-IP $remote_addr);
//   - Hidden: Forwarded "for=_hidden" is added (an RFC 7239 obfuscated identifier).
// Each style also adds "X-Forwarded-Proto: https": the proxy ends TLS for its clients.
// The client address is given, since every test connection comes from loopback itself. One
// request per connection; the answer is relayed back until the upstream closes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel::test {

enum class ProxyStyle { Nginx, Haproxy, RealIp, Hidden };

class ForwardingProxy {
 public:
  ForwardingProxy(std::uint16_t upstream_port, ProxyStyle style, std::string client_address);
  ~ForwardingProxy();
  ForwardingProxy(const ForwardingProxy&) = delete;
  ForwardingProxy& operator=(const ForwardingProxy&) = delete;

  std::uint16_t port() const;

  // The head the proxy rewrites a client head into (what the upstream receives).
  static std::string rewrite(const std::string& head, ProxyStyle style, const std::string& client_address);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::test
