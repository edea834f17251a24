// A local reverse proxy relays internet clients from loopback: whatever the client writes into
// its own forwarding headers, and however the proxy adds the real address to them, the request
// must never pass as a program on this machine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/http/access.h"
#include "fakes/forwarding_proxy.h"
#include "support.h"

namespace ostrel::api {
namespace {

using namespace hardening;
using test::ForwardingProxy;
using test::ProxyStyle;

std::uint16_t guarded_port() {
  static const std::uint16_t port = [] {
    std::vector<Route> routes = {
        {"GET", "/api/v1/status",
         immediate([](ApiRequest&) -> HandlerResult { return Response::text(200, "status"); })},
    };
    AccessSettings access;
    access.api_key = "k";
    return start_server(std::make_shared<const Router>(context_for(state_with_key("k")), std::move(routes),
                                                       std::move(access)));
  }();
  return port;
}

TEST(ForwardedClients, ARelayedInternetClientNeedsTheKeyWhateverItSends) {
  const std::string internet = "198.51.100.7";
  const struct {
    const char* name;
    ProxyStyle style;
    std::string client_headers;  // what the internet client itself puts into its request
  } cases[] = {
      {"nginx, nothing sent", ProxyStyle::Nginx, ""},
      {"nginx, loopback claimed", ProxyStyle::Nginx, "X-Forwarded-For: 127.0.0.1\r\n"},
      {"nginx, two lines claimed", ProxyStyle::Nginx,
       "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: ::1\r\n"},
      {"nginx, a byte outside text", ProxyStyle::Nginx, "X-Forwarded-For: \xff\r\n"},
      {"nginx, unknown", ProxyStyle::Nginx, "X-Forwarded-For: unknown\r\n"},
      {"haproxy, nothing sent", ProxyStyle::Haproxy, ""},
      {"haproxy, loopback claimed", ProxyStyle::Haproxy, "X-Forwarded-For: 127.0.0.1\r\n"},
      {"haproxy, a byte outside text", ProxyStyle::Haproxy, "X-Forwarded-For: \xff\r\n"},
      {"real ip only", ProxyStyle::RealIp, ""},
      {"real ip after a claimed loopback", ProxyStyle::RealIp, "X-Forwarded-For: 127.0.0.1\r\n"},
      {"obfuscated identifier", ProxyStyle::Hidden, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardingProxy proxy(guarded_port(), c.style, internet);
    const std::string request =
        "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.client_headers + "\r\n";
    const std::string without_key = send_raw(proxy.port(), request);
    EXPECT_EQ(status_of(without_key), 401) << without_key;
    EXPECT_EQ(without_key.find("status"), std::string::npos) << without_key;
    // The key still opens it.
    const std::string with_key = send_raw(
        proxy.port(), "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n" +
                          c.client_headers + "\r\n");
    EXPECT_EQ(status_of(with_key), 200) << with_key;
  }
  // A program on this machine, directly or through the proxy for a loopback client, passes.
  EXPECT_EQ(
      status_of(send_raw(guarded_port(),
                         "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
      200);
  ForwardingProxy local(guarded_port(), ProxyStyle::Haproxy, "127.0.0.1");
  EXPECT_EQ(status_of(send_raw(local.port(), "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 200);
}

TEST(ForwardedClients, TheFixtureAppendsAsTheRealProxiesDo) {
  const std::string head =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: ::1\r\n\r\n";
  EXPECT_NE(ForwardingProxy::rewrite(head, ProxyStyle::Nginx, "198.51.100.7")
                .find("X-Forwarded-For: 127.0.0.1, ::1, 198.51.100.7\r\n"),
            std::string::npos);
  const std::string haproxy = ForwardingProxy::rewrite(head, ProxyStyle::Haproxy, "198.51.100.7");
  EXPECT_NE(haproxy.find("X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-For: ::1\r\n"), std::string::npos);
  EXPECT_NE(haproxy.find("X-Forwarded-For: 198.51.100.7\r\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::api
