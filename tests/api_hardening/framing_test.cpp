// Request framing a hostile client may abuse: transfer codings the server does not read
// (a smuggled second request), Host headers that are missing, doubled or malformed, and an
// absolute-form target whose authority is the host the allow-list must check.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/http/access.h"
#include "api/http/body.h"
#include "api/http/request_reader.h"
#include "support.h"

namespace ostrel::api {
namespace {

using namespace hardening;

std::shared_ptr<const Router> framing_router() {
  std::vector<Route> routes = {
      {"POST", "/api/v1/echo",
       [](ApiRequest& r) -> boost::asio::awaitable<HandlerResult> {
         auto body = co_await read_body(r);
         if (!body) co_return Reply(std::move(body.error()));
         co_return Reply(Response::text(200, "echo:" + *body));
       }},
      {"GET", "/api/v1/status",
       immediate([](ApiRequest&) -> HandlerResult { return Response::text(200, "status"); })},
  };
  AccessSettings access;
  access.api_key = "k";
  return std::make_shared<const Router>(context_for(state_with_key("k")), std::move(routes),
                                        std::move(access));
}

std::uint16_t port() {
  static const std::uint16_t p = start_server(framing_router());
  return p;
}

// A body whose framing is not a final "chunked" must not be read as empty with the rest taken
// for a next request.
TEST(RequestFraming, TransferCodingsOtherThanFinalChunkedAreRefused) {
  const std::string smuggled = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", 501},
      {"identity", "Transfer-Encoding: identity\r\n", 501},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"empty coding", "Transfer-Encoding: \r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request =
        "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n" + c.head + "\r\n" +
        smuggled;
    const std::string raw = send_raw(port(), request);
    EXPECT_EQ(status_of(raw), c.status) << raw;
    EXPECT_EQ(answers_in(raw), 1) << raw;  // the smuggled request got no answer
    EXPECT_EQ(raw.find("status"), std::string::npos) << raw;
  }
  // HTTP/1.0 knows no transfer codings.
  EXPECT_EQ(status_of(send_raw(port(),
                               "POST /api/v1/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")),
            400);
  // A final chunked coding is read as such.
  const std::string chunked = send_raw(
      port(),
      "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\nConnection: close\r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(status_of(chunked), 200) << chunked;
  EXPECT_NE(chunked.find("echo:abc"), std::string::npos) << chunked;

  // The whole-buffer reader refuses the same heads.
  auto gzip = read_request("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 1024);
  ASSERT_FALSE(gzip);
  EXPECT_EQ(gzip.error(), RequestReadError::UnknownCoding);
  auto list =
      read_request("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 1024);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), RequestReadError::Malformed);
}

TEST(RequestFraming, HostMustBeOneWellFormedValue) {
  const struct {
    const char* name;
    std::string head;  // request line and headers, without the final blank line
    int status;
  } cases[] = {
      {"no host", "GET /api/v1/status HTTP/1.1\r\nAuthorization: Bearer k", 400},
      {"two hosts",
       "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nAuthorization: Bearer k",
       400},
      {"text after brackets",
       "GET /api/v1/status HTTP/1.1\r\nHost: [::1]evil.example\r\nAuthorization: Bearer k", 400},
      {"port not digits", "GET /api/v1/status HTTP/1.1\r\nHost: localhost:evil\r\nAuthorization: Bearer k",
       400},
      {"user info",
       "GET /api/v1/status HTTP/1.1\r\nHost: localhost:1@evil.example\r\nAuthorization: Bearer k", 400},
      {"blank inside", "GET /api/v1/status HTTP/1.1\r\nHost: local host\r\nAuthorization: Bearer k", 400},
      {"absolute target with user info",
       "GET http://k@localhost/api/v1/status HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer k", 400},
      {"absolute target of another scheme", "GET ftp://localhost/api/v1/status HTTP/1.1\r\nHost: localhost",
       400},
      {"http/1.0 without host", "GET /api/v1/status HTTP/1.0\r\nAuthorization: Bearer k", 200},
      {"well formed", "GET /api/v1/status HTTP/1.1\r\nHost: [::1]:8080\r\nAuthorization: Bearer k", 200},
      {"name with port", "GET /api/v1/status HTTP/1.1\r\nHost: localhost:8080\r\nAuthorization: Bearer k",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = send_raw(port(), c.head + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(raw), c.status) << raw;
  }
}

// The loopback pass checks the host the request is for: with an absolute-form target, the
// target's authority, whatever the Host header says.
TEST(RequestFraming, AbsoluteTargetAuthorityIsTheCheckedHost) {
  const std::string rebound = send_raw(port(),
                                       "GET http://evil.example:8080/api/v1/status HTTP/1.1\r\n"
                                       "Host: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(rebound), 401) << rebound;
  const std::string own = send_raw(port(),
                                   "GET http://localhost:8080/api/v1/status HTTP/1.1\r\n"
                                   "Host: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(own), 200) << own;

  HostAllowList allow;
  EXPECT_EQ(parse_host_value("Example.ORG.:80"), "example.org");
  EXPECT_EQ(parse_host_value("[fe80::1]"), "fe80::1");
  EXPECT_EQ(parse_host_value("localhost:123456"), std::nullopt);
  EXPECT_EQ(parse_host_value(""), std::nullopt);
}

// The head limit holds for the whole head however it is cut into pieces: many short fields
// each parse on their own, so the count must cover every byte as it arrives.
TEST(RequestFraming, TheHeadLimitCountsEveryByteOfTheHead) {
  const auto head_of = [](std::size_t bytes) {
    std::string head = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n";
    for (int i = 0; head.size() + 14 < bytes; ++i) head += fmt::format("X-{:06}: a\r\n", i % 1000000);
    return head + "Connection: close\r\n\r\n";
  };
  const std::string over = send_raw(port(), head_of(156 * 1024));
  EXPECT_EQ(status_of(over), 431) << over.substr(0, 200);
  EXPECT_EQ(over.find("status"), std::string::npos);
  const std::string just_over = send_raw(port(), head_of(max_request_head_bytes + 64));
  EXPECT_EQ(status_of(just_over), 431) << just_over.substr(0, 200);
  const std::string under = send_raw(port(), head_of(60 * 1024));
  EXPECT_EQ(status_of(under), 200) << under.substr(0, 200);
}

// A chunk-size line with its extensions, and the trailer section after the last chunk, wait in
// the server's buffer until they end: both are capped, refused with 400 and the connection closed.
TEST(RequestFraming, ChunkExtensionsAndTrailersAreBounded) {
  const std::string head =
      "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"huge extension", "3;ext=" + std::string(2 * 1024 * 1024, 'x'), 400},
      {"huge extension after a chunk", "3\r\nabc\r\n3;" + std::string(64 * 1024, 'x'), 400},
      {"huge trailer", "3\r\nabc\r\n0\r\n" + std::string(256 * 1024, 'x'), 400},
      {"many trailer fields",
       [] {
         std::string b = "3\r\nabc\r\n0\r\n";
         while (b.size() < 200 * 1024) b += "T: 1\r\n";
         return b;
       }(),
       400},
      {"small extension and trailer", "3;name=value\r\nabc\r\n0;last\r\nT: 1\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = send_raw(port(), head + c.body);
    EXPECT_EQ(status_of(raw), c.status) << raw.substr(0, 200);
    EXPECT_EQ(answers_in(raw), 1) << raw.substr(0, 200);
    if (c.status == 200) {
      EXPECT_NE(raw.find("echo:abc"), std::string::npos) << raw;
    }
  }
}

}  // namespace
}  // namespace ostrel::api
