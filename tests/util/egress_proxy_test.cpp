// The egress filter of outside programs: which targets it forwards to and which it refuses,
// plain requests and CONNECT tunnels, a redirect hop to this machine, and its bounds; and how a
// forwarded connection's bytes move, through the system's in-kernel relay (which the program's
// start-up hands in, as these tests do) and through the copy loop where there is none.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "fakes/connection_trap.h"
#include "fakes/file_server.h"
#include "platform/socket_relay.h"
#include "support/runtime_process.h"
#include "util/egress_proxy.h"
#include "util/http_client.h"
#include "util/socket_relay.h"

namespace ostrel::util {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The system's relay, counting the bytes it hands on, so that a test can tell which path a
// connection took.
std::atomic<std::size_t> g_relayed_bytes{0};

class CountingRelay final : public SocketRelay {
 public:
  explicit CountingRelay(std::unique_ptr<SocketRelay> inner) : inner_(std::move(inner)) {}
  Result take(SocketHandle from) override { return inner_->take(from); }
  Result give(SocketHandle to) override {
    const Result r = inner_->give(to);
    if (r.step == Step::Moved) g_relayed_bytes += r.bytes;
    return r;
  }
  std::size_t held() const override { return inner_->held(); }
  std::size_t capacity() const override { return inner_->capacity(); }

 private:
  std::unique_ptr<SocketRelay> inner_;
};

std::unique_ptr<SocketRelay> counting_relay(std::size_t capacity) {
  auto inner = platform::open_socket_relay(capacity);
  return inner ? std::make_unique<CountingRelay>(std::move(inner)) : nullptr;
}

// Every test here runs with the relay handed in, as the program does, unless it withdraws it.
class RelayHandedIn : public ::testing::Environment {
 public:
  void SetUp() override { hand_in_socket_relay(counting_relay); }
};
[[maybe_unused]] const auto* const kRelayHandedIn = ::testing::AddGlobalTestEnvironment(new RelayHandedIn);

std::uint16_t port_of(const EgressSession& session) {
  const std::string& url = session.proxy_url();
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A client connection to the proxy, as yt-dlp or ffmpeg opens one.
struct Client {
  explicit Client(const EgressSession& session) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_of(session)));
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // Everything until the proxy closes the connection.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }
  // At least `n` bytes.
  std::string read_some(std::size_t n) {
    std::string out(n, '\0');
    asio::read(socket, asio::buffer(out));
    return out;
  }
  asio::io_context io;
  tcp::socket socket;
};

std::string get(const EgressSession& session, const std::string& url) {
  Client c(session);
  c.send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n", url));
  return c.read_all();
}

TEST(EgressProxy, ForwardsPlainRequestsToAllowedTargetsInOriginForm) {
  test::FileServer server;
  server.serve("/page?q=1", "hello");
  // The test name is pinned to the loopback fake, as test_resolve_overrides does.
  const std::string host = fmt::format("site.test:{}", server.port());
  auto session = EgressSession::open({fmt::format("site.test:{}:127.0.0.1", server.port())});
  ASSERT_TRUE(session) << session.error();
  const std::string answer = get(*session, fmt::format("http://{}/page?q=1#frag", host));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("hello")) << answer;
  const auto seen = server.last_request("/page?q=1");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->head.starts_with("GET /page?q=1 HTTP/1.1\r\n")) << seen->head;
  EXPECT_EQ(seen->head.find("Proxy-Connection"), std::string::npos) << seen->head;
  EXPECT_NE(seen->head.find("Connection: close"), std::string::npos) << seen->head;
  EXPECT_EQ(session->first_refusal(), std::nullopt);
}

std::string patterned(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  return body;
}

// A body of `size` bytes arrives whole and in order, both ways: the answer of a plain request
// and what a client sends up a tunnel and the server echoes back.
void expect_large_bodies_pass_whole(std::size_t size) {
  const std::string body = patterned(size);
  test::FileServer server;
  server.serve("/big", body);
  server.serve_fn("/echo", [](const test::SeenRequest& seen) { return test::FakeAnswer{200, seen.body}; });
  auto session = EgressSession::open({fmt::format("big.test:{}:127.0.0.1", server.port())});
  ASSERT_TRUE(session);

  const std::string plain = get(*session, fmt::format("http://big.test:{}/big", server.port()));
  ASSERT_GE(plain.size(), body.size());
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(plain.substr(plain.size() - body.size()) == body);

  Client c(*session);
  c.send(fmt::format("CONNECT big.test:{} HTTP/1.1\r\nHost: big.test\r\n\r\n", server.port()));
  c.send(
      fmt::format("POST /echo HTTP/1.1\r\nHost: big.test\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                  body.size()));
  c.send(body);
  const std::string echoed = c.read_all();
  ASSERT_GE(echoed.size(), body.size());
  EXPECT_TRUE(echoed.starts_with("HTTP/1.1 200 Connection established"));
  EXPECT_TRUE(echoed.substr(echoed.size() - body.size()) == body);
}

// A body many times the copy loop's buffers.
TEST(EgressProxy, LargeBodiesPassWholeInBothDirections) {
  expect_large_bodies_pass_whole(3 * 1024 * 1024 + 12345);
}

// Every form of this machine and its link is refused before a connection is made, in plain
// requests and tunnels alike, and the refusal is remembered for the caller.
TEST(EgressProxy, RefusesThisMachineAndItsLinkInEveryForm) {
  test::ConnectionTrap v4("127.0.0.1");
  test::ConnectionTrap v6("::1");
  const std::string p4 = std::to_string(v4.port()), p6 = std::to_string(v6.port());
  const std::vector<std::string> targets = {
      "127.0.0.1:" + p4,  "localhost:" + p4, "[::1]:" + p6,        "[::ffff:127.0.0.1]:" + p4,
      "0.0.0.0:" + p4,    "[::]:" + p6,      "169.254.169.254:80", "[fe80::1]:80",
      "2130706433:" + p4,  // 127.0.0.1 as one decimal number, read by the name lookup
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    auto session = EgressSession::open({});
    ASSERT_TRUE(session);
    const std::string plain = get(*session, "http://" + target + "/x");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 403")) << plain;
    EXPECT_NE(plain.find(local_destination_refused), std::string::npos) << plain;
    ASSERT_TRUE(session->first_refusal());

    Client tunnel(*session);
    tunnel.send(fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, target));
    EXPECT_TRUE(tunnel.read_all().starts_with("HTTP/1.1 403"));
  }
  EXPECT_EQ(v4.connections(), 0);
  EXPECT_EQ(v6.connections(), 0);
}

TEST(EgressProxy, TunnelsConnectToAllowedTargets) {
  test::FileServer server;
  server.serve("/t", "through the tunnel");
  auto session = EgressSession::open({fmt::format("tls.test:{}:127.0.0.1", server.port())});
  ASSERT_TRUE(session);
  Client c(*session);
  // The first bytes of the tunnel may ride behind the CONNECT head.
  c.send(fmt::format(
      "CONNECT tls.test:{} HTTP/1.1\r\nHost: tls.test\r\n\r\nGET /t HTTP/1.1\r\nHost: tls.test\r\n"
      "Connection: close\r\n\r\n",
      server.port()));
  const std::string answer = c.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("through the tunnel")) << answer;
}

// A private server that is allowed answers with a redirect to this machine: the hop the client
// then asks for is refused like any other target, and the trap sees nothing.
TEST(EgressProxy, ARedirectHopToThisMachineIsRefused) {
  test::ConnectionTrap trap("127.0.0.2");
  test::FileServer server;
  server.redirect("/page", trap.url("/secret"));
  auto session = EgressSession::open({fmt::format("media.test:{}:127.0.0.1", server.port())});
  ASSERT_TRUE(session);
  const std::string first = get(*session, fmt::format("http://media.test:{}/page", server.port()));
  ASSERT_TRUE(first.starts_with("HTTP/1.1 302")) << first;
  EXPECT_NE(first.find(trap.url("/secret")), std::string::npos);
  const std::string hop = get(*session, trap.url("/secret"));
  EXPECT_TRUE(hop.starts_with("HTTP/1.1 403")) << hop;
  EXPECT_EQ(session->first_refusal(), trap.authority());
  EXPECT_EQ(trap.connections(), 0);
}

TEST(EgressProxy, RefusesWhatIsNoProxyRequest) {
  auto session = EgressSession::open({});
  ASSERT_TRUE(session);
  for (const std::string head :
       {"GET /origin-form HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET https://secure.test/ HTTP/1.1\r\nHost: x\r\n\r\n", "GET ftp://files.test/ HTTP/1.1\r\n\r\n",
        "CONNECT noport.test HTTP/1.1\r\n\r\n", "CONNECT host.test:0 HTTP/1.1\r\n\r\n",
        "CONNECT host.test:70000 HTTP/1.1\r\n\r\n", "garbage\r\n\r\n"}) {
    SCOPED_TRACE(head);
    Client c(*session);
    c.send(head);
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 400"));
  }
  EXPECT_EQ(session->first_refusal(), std::nullopt);
}

TEST(EgressProxy, BoundsHeadsConnectionsAndIdleTime) {
  EgressLimits limits;
  limits.max_connections = 2;
  limits.max_head_bytes = 1024;
  limits.idle_timeout = 300ms;
  auto session = EgressSession::open({}, limits);
  ASSERT_TRUE(session);
  {
    Client c(*session);
    c.send("GET http://a.test/ HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 431"));
  }
  ASSERT_TRUE(test::wait_until([&] { return session->open_connections() == 0; }, 5s));
  // Two silent clients fill the session; a third is turned away at once.
  Client a(*session), b(*session);
  ASSERT_TRUE(test::wait_until([&] { return session->open_connections() == 2; }, 5s));
  Client c(*session);
  EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 503"));
  // The silent ones are closed once they have been idle for the time-out.
  EXPECT_EQ(a.read_all(), "");
  EXPECT_EQ(b.read_all(), "");
  EXPECT_TRUE(test::wait_until([&] { return session->open_connections() == 0; }, 5s));
}

TEST(EgressProxy, ClosingTheSessionEndsItsTunnelsAndItsPort) {
  test::FileServer server;
  server.serve("/slow", std::string(1 << 20, 'x'), {.bytes_per_second = 1000});
  auto session = EgressSession::open({fmt::format("slow.test:{}:127.0.0.1", server.port())});
  ASSERT_TRUE(session);
  const std::uint16_t port = port_of(*session);
  auto client = std::make_unique<Client>(*session);
  client->send(
      fmt::format("GET http://slow.test:{}/slow HTTP/1.1\r\nHost: slow.test\r\n\r\n", server.port()));
  (void)client->read_some(16);
  { auto gone = std::move(*session); }
  // The open transfer ends well before its body could have arrived.
  const std::string rest = client->read_all();
  EXPECT_LT(rest.size(), std::size_t{1} << 20);
  ASSERT_TRUE(test::wait_until(
      [&] {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        return static_cast<bool>(ec);
      },
      5s));
}

// How a connection's bytes move: through the relay (what the program does) or, where the
// system has none, through the copy loop.
enum class Path { Relay, Copy };

class EgressPath : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (GetParam() == Path::Copy) hand_in_socket_relay(nullptr);
    g_relayed_bytes = 0;
  }
  void TearDown() override { hand_in_socket_relay(counting_relay); }
  // The bytes went the way the parameter names.
  void expect_path(std::size_t at_least) const {
    if (GetParam() == Path::Relay)
      EXPECT_GE(g_relayed_bytes.load(), at_least);
    else
      EXPECT_EQ(g_relayed_bytes.load(), 0u);
  }
};

// A body far larger than a relay's pipe comes through exact, both ways.
TEST_P(EgressPath, LargeBodiesArriveExactInBothDirections) {
  const std::size_t size = 9 * 1024 * 1024 + 4321;
  expect_large_bodies_pass_whole(size);
  expect_path(2 * size);  // what rode behind a head went on with it
}

// A peer that stops half-way: the server cutting a body off, the client ending its sending
// side before the answer, the client going away mid-download. The other direction keeps what
// it had, every connection ends, and the session goes on serving.
TEST_P(EgressPath, APeerClosingHalfWayEndsOnlyWhatItClosed) {
  const std::string body = patterned(3 * 1024 * 1024 + 99);
  test::FileServer server;
  server.serve_fn("/cut", [&](const test::SeenRequest&) {
    test::FakeAnswer a{200, body};
    a.announced_length = 2 * body.size();
    return a;
  });
  server.serve("/after-eof", body);
  server.serve("/endless", patterned(1 << 20), {.repeat = 4096});
  auto session = EgressSession::open({fmt::format("peer.test:{}:127.0.0.1", server.port())});
  ASSERT_TRUE(session);

  {
    SCOPED_TRACE("the server closes after half the announced body");
    const std::string got = get(*session, fmt::format("http://peer.test:{}/cut", server.port()));
    ASSERT_GE(got.size(), body.size());
    EXPECT_TRUE(got.substr(got.size() - body.size()) == body);
    EXPECT_NE(got.find(fmt::format("Content-Length: {}", 2 * body.size())), std::string::npos);
  }
  {
    SCOPED_TRACE("the client ends its sending side right after its request");
    Client c(*session);
    c.send(
        fmt::format("CONNECT peer.test:{} HTTP/1.1\r\n\r\nGET /after-eof HTTP/1.1\r\nHost: peer.test\r\n\r\n",
                    server.port()));
    c.socket.shutdown(tcp::socket::shutdown_send);
    const std::string got = c.read_all();
    ASSERT_GE(got.size(), body.size());
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200"))
        << got.substr(0, 80);
    EXPECT_TRUE(got.substr(got.size() - body.size()) == body);
  }
  {
    SCOPED_TRACE("the client goes away mid-download");
    auto c = std::make_unique<Client>(*session);
    c->send(
        fmt::format("GET http://peer.test:{}/endless HTTP/1.1\r\nHost: peer.test\r\n\r\n", server.port()));
    (void)c->read_some(1 << 20);
    c.reset();  // unread bytes make this a reset: the filter's next hand-on meets a gone peer
  }
  EXPECT_TRUE(test::wait_until([&] { return session->open_connections() == 0; }, 10s));
  const std::string again = get(*session, fmt::format("http://peer.test:{}/after-eof", server.port()));
  EXPECT_TRUE(again.substr(again.size() - body.size()) == body);
  expect_path(body.size());
}

INSTANTIATE_TEST_SUITE_P(Paths, EgressPath, ::testing::Values(Path::Relay, Path::Copy),
                         [](const auto& info) { return info.param == Path::Relay ? "Relay" : "Copy"; });

}  // namespace
}  // namespace ostrel::util
