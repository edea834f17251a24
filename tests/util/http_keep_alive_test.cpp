// The HTTP client's kept connections against a loopback server that keeps them too: a series of
// requests shares connections per server, and a GET whose kept connection the server had
// dropped is sent again on a fresh one.
#include <gtest/gtest.h>

#include "fakes/file_server.h"
#include "util/http_client.h"

namespace ostrel::util {
namespace {

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

HttpClient loopback_client() {
  HttpClientOptions options;
  options.allow_local_addresses = true;
  return HttpClient(options);
}

TEST(HttpKeepAlive, RequestsToEachServerShareOneConnection) {
  test::FileServer a, b;
  for (auto* server : {&a, &b}) {
    server->set_keep_alive(true);
    server->serve("/x", "body");
  }
  const HttpClient client = loopback_client();
  const HttpClient copy = client;  // copies keep the same connections
  for (int i = 0; i < 5; ++i) {
    for (auto* server : {&a, &b}) {
      const HttpClient& c = i % 2 ? copy : client;
      auto r = c.send(get(server->url("/x")));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, "body");
    }
  }
  EXPECT_EQ(a.hits("/x"), 5);
  EXPECT_EQ(a.connections_accepted(), 1u);
  EXPECT_EQ(b.connections_accepted(), 1u);
}

TEST(HttpKeepAlive, AGetOnAConnectionTheServerDroppedIsSentAgainOnAFreshOne) {
  test::FileServer server;
  server.set_keep_alive(true, 2);  // each connection answers two requests, then drops the third
  server.serve("/x", "body");
  const HttpClient client = loopback_client();
  for (int i = 0; i < 5; ++i) {
    auto r = client.send(get(server.url("/x")));
    ASSERT_TRUE(r) << "request " << i << ": " << r.error().text;
    EXPECT_EQ(r->body, "body");
  }
  EXPECT_EQ(server.hits("/x"), 5);
  EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST(HttpKeepAlive, AServerThatClosesEachConnectionIsStillAnswered) {
  test::FileServer server;  // keep-alive off: every answer closes its connection
  server.serve("/x", "body");
  const HttpClient client = loopback_client();
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(get(server.url("/x")));
    ASSERT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(server.connections_accepted(), 3u);
}

}  // namespace
}  // namespace ostrel::util
