// The server over real loopback connections: body limits, the JSON body reader's answers,
// keep-alive, HEAD, and the bind list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/server.h"
#include "config/config_json.h"
#include "test_http.h"

namespace ostrel::api {
namespace {

using test::exchange;
using test::parse_responses;

std::shared_ptr<const Router> echo_router(runtime::SharedStateHandle state) {
  std::vector<Route> routes = {
      {"POST", "/api/v1/echo",
       [](ApiRequest& r) -> boost::asio::awaitable<HandlerResult> {
         auto value = co_await read_json_value(r);
         if (!value) co_return Reply(std::move(value.error()));
         co_return Reply(json_response(*value));
       }},
      {"POST", "/api/v1/upload",
       [](ApiRequest& r) -> boost::asio::awaitable<HandlerResult> {
         // Counts the body in small reads without keeping it.
         std::uint64_t total = 0;
         std::array<char, 4096> buf{};
         for (;;) {
           auto got = co_await r.body_source->read_some(buf.data(), buf.size());
           if (!got) co_return Reply(body_too_large_rejection());
           if (*got == 0) break;
           total += *got;
         }
         co_return Reply(Response::text(200, std::to_string(total)));
       },
       RouteAccess::Api, 8ull << 30},
      {"POST", "/api/v1/pieces",
       [](ApiRequest& r) -> boost::asio::awaitable<HandlerResult> {
         // Answers the size of every piece the body reader handed over, as a handler that
         // passes each piece on to a file would see them.
         std::vector<char> buf(1u << 20);
         std::string sizes;
         for (;;) {
           auto got = co_await r.body_source->read_some(buf.data(), buf.size());
           if (!got) co_return Reply(body_too_large_rejection());
           if (*got == 0) break;
           sizes += fmt::format("{} ", *got);
         }
         co_return Reply(Response::text(200, sizes));
       },
       RouteAccess::Api, 8ull << 30},
      {"POST", "/api/v1/checksum",
       [](ApiRequest& r) -> boost::asio::awaitable<HandlerResult> {
         // Answers the length and an order-sensitive checksum of the body, read in large pieces.
         std::vector<char> buf(1u << 20);
         std::uint64_t total = 0, sum = 0;
         for (;;) {
           auto got = co_await r.body_source->read_some(buf.data(), buf.size());
           if (!got) co_return Reply(body_too_large_rejection());
           if (*got == 0) break;
           for (std::size_t i = 0; i < *got; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
           total += *got;
         }
         co_return Reply(Response::text(200, fmt::format("{} {}", total, sum)));
       },
       RouteAccess::Api, 8ull << 30},
      {"POST", "/api/v1/record",
       [](ApiRequest& r) -> boost::asio::awaitable<HandlerResult> {
         auto entry = co_await read_json_record<config::ContentZoomEntry>(r);
         if (!entry) co_return Reply(std::move(entry.error()));
         co_return Reply(Response::text(200, entry->key));
       }},
      {"GET", "/api/v1/status", immediate([](ApiRequest&) -> HandlerResult {
         return json_response({{"ok", true}});
       })},
  };
  AccessSettings access;
  access.api_key = "k";
  return std::make_shared<const Router>(test::make_context(std::move(state)), std::move(routes),
                                        std::move(access));
}

struct ServerFixture : ::testing::Test {
  static std::uint16_t port() {
    static test::TestServer server(echo_router(test::make_state("k")));
    return server.port();
  }
};

std::string post(std::string_view path, std::string_view content_type, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      path, content_type, body.size(), body);
}

TEST_F(ServerFixture, JsonBodyReaderAnswers) {
  struct Case {
    const char* content_type;
    std::string body;
    int status;
    const char* starts;
  };
  const Case cases[] = {
      {"application/json", R"({"a":[1,2]})", 200, R"({"a":[1,2]})"},
      {"application/vnd.x+json; charset=utf-8", "[]", 200, "[]"},
      {"text/plain", R"({"a":1})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{nope", 400, "Failed to parse the request body as JSON"},
      {"application/json", std::string(2'097'153, ' '), 413, "Failed to buffer the request body"},
  };
  for (const auto& c : cases) {
    auto rs = parse_responses(exchange(port(), post("/api/v1/echo", c.content_type, c.body)));
    ASSERT_EQ(rs.size(), 1u) << c.content_type;
    EXPECT_EQ(rs[0].status, c.status) << c.content_type;
    EXPECT_EQ(rs[0].body.rfind(c.starts, 0), 0u) << rs[0].body;
    EXPECT_EQ(rs[0].header("cache-control"), "no-store");
  }
}

TEST_F(ServerFixture, RecordBodiesTellSyntaxFromShape) {
  struct Case {
    const char* body;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {R"({"key":"k1","zoom":2.0})", 200, "k1"},
      {R"({"zoom":2.0})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `key`"},
      {R"({"key":"k1",)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    auto rs = parse_responses(exchange(port(), post("/api/v1/record", "application/json", c.body)));
    ASSERT_EQ(rs.size(), 1u) << c.body;
    EXPECT_EQ(rs[0].status, c.status) << c.body;
    EXPECT_EQ(rs[0].body.rfind(c.text, 0), 0u) << rs[0].body;
  }
}

TEST_F(ServerFixture, OverLongChunkedBodyIsRefusedAtTheLimit) {
  // No Content-Length: the limit is noticed while the chunks arrive.
  std::string chunk(1'048'576, 'x');
  std::string req =
      "POST /api/v1/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) req += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  req += "0\r\n\r\n";
  auto rs = parse_responses(exchange(port(), req));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 413);
  EXPECT_EQ(rs[0].body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(rs[0].header("connection"), "close");
}

TEST_F(ServerFixture, RouteLimitLetsALargeBodyStreamThrough) {
  const std::string body(5 * 1024 * 1024, 'z');
  auto rs = parse_responses(exchange(port(), post("/api/v1/upload", "application/octet-stream", body)));
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_EQ(rs[0].body, std::to_string(body.size()));
}

TEST_F(ServerFixture, BodyReaderHandsOverWholeBuffers) {
  // However the bytes arrive, each piece is the reader's whole buffer until the body ends, so
  // a handler hands large pieces to its blocking work, not one per socket read. Chunked bodies
  // cut into small chunks are gathered the same way.
  const std::string body(3 * 1024 * 1024 + 1000, 'p');
  std::string chunked =
      "POST /api/v1/pieces HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000)
    chunked +=
        fmt::format("{:x}\r\n{}\r\n", std::min<std::size_t>(1000, body.size() - at), body.substr(at, 1000));
  chunked += "0\r\n\r\n";
  for (const std::string& req : {post("/api/v1/pieces", "application/octet-stream", body), chunked}) {
    auto rs = parse_responses(exchange(port(), req));
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_EQ(rs[0].body, "1048576 1048576 1048576 1000 ");
  }
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  std::string req =
      "POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nExpect: "
      "100-continue\r\nConnection: close\r\n\r\n";
  // The body follows the interim answer; the test sends it at once, which a server must accept.
  req += "abc";
  const std::string raw = exchange(port(), req);
  EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << raw;
  auto rs = parse_responses(raw);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].body, "3");
}

TEST_F(ServerFixture, KeepAliveServesPipelinedRequestsAndHeadOmitsTheBody) {
  const std::string get = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string head = "HEAD /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string raw = exchange(port(), get + get + head);
  // Two full answers, then a head-only one with the same length.
  auto full = parse_responses(raw.substr(0, raw.rfind("HTTP/1.1 200")));
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[0].body, R"({"ok":true})");
  EXPECT_EQ(full[1].body, R"({"ok":true})");
  auto last = parse_responses(raw.substr(raw.rfind("HTTP/1.1 200")), true);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].header("content-length"), "11");
  EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
}

TEST_F(ServerFixture, ALargeBodyEndsWhereThePipelinedNextRequestBegins) {
  // The rest of a body with a length is read from the socket straight into the handler's
  // buffer: every byte arrives in order, and none of the request sent right behind it is taken.
  std::string body(3 * 1024 * 1024 + 333, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  std::uint64_t sum = 0;
  for (const char c : body) sum = sum * 31 + static_cast<unsigned char>(c);
  const std::string first = fmt::format(
      "POST /api/v1/checksum HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  const std::string second = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto rs = parse_responses(exchange(port(), first + first + second));
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].body, fmt::format("{} {}", body.size(), sum));
  EXPECT_EQ(rs[1].body, fmt::format("{} {}", body.size(), sum));
  EXPECT_EQ(rs[2].body, R"({"ok":true})");
}

TEST_F(ServerFixture, UnreadSmallBodyKeepsTheConnection) {
  // A refused request with a small body: the body is read away and the next request works.
  const std::string first =
      "POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
  const std::string second = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto rs = parse_responses(exchange(port(), first + second));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].status, 405);
  EXPECT_EQ(rs[1].status, 200);
}

TEST_F(ServerFixture, MalformedRequestsGet400AndOverLongHeads431) {
  auto bad = parse_responses(exchange(port(), "NOT HTTP AT ALL\r\n\r\n"));
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].status, 400);
  const std::string big =
      "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n";
  auto large = parse_responses(exchange(port(), big));
  ASSERT_EQ(large.size(), 1u);
  EXPECT_EQ(large[0].status, 431);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A server binds and answers with its own thread alone; the threads of its blocking pool start
// with the first job that needs one.
TEST(BlockingPool, ThreadsStartWithTheFirstBlockingJob) {
  std::vector<Route> routes = {
      {"GET", "/api/v1/status", immediate([](ApiRequest&) -> HandlerResult {
         return json_response({{"ok", true}});
       })},
      {"GET", "/api/v1/blocking",
       [](ApiRequest&) -> boost::asio::awaitable<HandlerResult> {
         const int value = co_await run_blocking([] { return 7; });
         co_return Reply(Response::text(200, std::to_string(value)));
       }},
  };
  auto router = std::make_shared<const Router>(test::make_context(test::make_state()), std::move(routes),
                                               AccessSettings{});
  const std::size_t before = thread_count();
  test::TestServer server(router);
  const std::string get = "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto answered = parse_responses(exchange(server.port(), get));
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].status, 200);
  // The server's own thread at most (threads of earlier tests may still be ending meanwhile).
  const std::size_t serving = thread_count();
  EXPECT_LE(serving, before + 1);

  const std::string blocking =
      "GET /api/v1/blocking HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto worked = parse_responses(exchange(server.port(), blocking));
  ASSERT_EQ(worked.size(), 1u);
  EXPECT_EQ(worked[0].body, "7");
  EXPECT_GT(thread_count(), serving);
}

TEST(BindList, EntriesAreSortedAndDeduplicated) {
  struct Case {
    const char* bind;
    std::vector<std::string> list;
  };
  const Case cases[] = {
      {" 0.0.0.0 ", {"0.0.0.0:8080", "[::1]:8080"}},
      {"::", {"127.0.0.1:8080", "[::]:8080"}},
      {"::1", {"127.0.0.1:8080", "[::1]:8080"}},
      {"127.0.0.1", {"127.0.0.1:8080", "[::1]:8080"}},
      {"localhost", {"127.0.0.1:8080", "[::1]:8080"}},
      {"LOCALHOST", {"LOCALHOST:8080"}},
      {"[::1]", {"[::1]:8080"}},
      {"\xC2\xA0"
       "10.0.0.5\t",
       {"10.0.0.5:8080"}},
      {"fe80::1", {"[fe80::1]:8080"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_bind_list(c.bind, 8080), c.list) << c.bind;
  EXPECT_EQ(format_bind_address("::1", 8080), "[::1]:8080");
  EXPECT_EQ(format_bind_address("[::1]", 8080), "[::1]:8080");
  EXPECT_EQ(format_bind_address("example.org", 9), "example.org:9");
}

TEST(BindList, NoListenerBoundEndsTheServer) {
  // An unresolvable name: serving ends instead of waiting forever.
  std::vector<Route> none;
  auto router = std::make_shared<const Router>(test::make_context(test::make_state()), std::move(none),
                                               AccessSettings{});
  run_api_server(router, "no-such-host.invalid", 0);
  SUCCEED();
}

}  // namespace
}  // namespace ostrel::api
