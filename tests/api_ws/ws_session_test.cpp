// The WebSocket endpoint over real loopback connections: the upgrade's refusals and access
// rules, what a session forwards and when, the command language on the wire, the message and
// frame limits, unmasked frames, and a client that falls behind the status broadcast.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/http/ws_upgrade.h"
#include "runtime/shared_state.h"
#include "support/runtime_process.h"
#include "support/ws_support.h"

namespace ostrel::api {
namespace {

using namespace wstest;

const std::string kAllNames =
    "`Yaw`, `yaw`, `YawDelta`, `yaw_delta`, `SplatMove`, `splat_move`, `Play`, `play`, `Pause`, "
    "`pause`, `Stop`, `stop`, `Seek`, `seek`, `Volume`, `volume`, `Youtube`, `youtube`, `Maps`, "
    "`maps`, `MapsUrl`, `maps_url`, `Nav`, `nav`";

// The sample key of the WebSocket protocol and its accept value.
constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string upgrade_request(const std::string& extra, const std::string& method = "GET",
                            const std::string& host = "127.0.0.1") {
  return fmt::format(
      "{} /ws HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n{}\r\n",
      method, host, kSampleKey, extra);
}

bool has_header(const std::string& answer, std::string_view name) {
  const auto head = answer.substr(0, answer.find("\r\n\r\n"));
  return head.find(fmt::format("\r\n{}:", name)) != std::string::npos;
}

TEST(WsUpgrade, AcceptKeyFollowsTheProtocol) { EXPECT_EQ(ws_accept_key(kSampleKey), kSampleAccept); }

TEST(WsUpgrade, RefusalsAndAccessRules) {
  WsServer server("secret");
  const std::string relayed_https = "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: https\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;                                        // expected body ("" = not checked)
    bool security_headers;                                   // cache-control and friends present
    std::optional<std::string> key = std::string("secret");  // the stored key for this request
  };
  const std::vector<Case> cases = {
      {"plain GET", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n\r\n", 400,
       "Connection header did not include 'upgrade'", false},
      {"HEAD", upgrade_request("", "HEAD"), 405, "", false},
      {"wrong Upgrade",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: upgrade\r\nUpgrade: h2c\r\n"
       "Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 13\r\n\r\n",
       400, "`Upgrade` header did not include 'websocket'", false},
      {"no key",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\n\r\n",
       400, "`Sec-WebSocket-Key` header missing", false},
      {"version 8",
       "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Key: x\r\nSec-WebSocket-Version: 8\r\n\r\n",
       400, "`Sec-WebSocket-Version` header did not include '13'", false},
      {"public without HTTPS, key given",
       upgrade_request("X-Forwarded-For: 203.0.113.9\r\nAuthorization: Bearer secret\r\n"), 426,
       "HTTPS is required for public Ostrel dashboard/API access.", true},
      {"Origin null", upgrade_request("Origin: null\r\n"), 403, "Forbidden origin", true},
      {"relayed public client without key", upgrade_request(relayed_https), 401, "Unauthorized", false},
      {"relayed public client, bearer key",
       upgrade_request(relayed_https + "Authorization: Bearer secret\r\n"), 101, "", false},
      {"relayed public client, cookie",
       upgrade_request(relayed_https + "Cookie: a=b; zq_dashboard_key=secret\r\n"), 101, "", false},
      {"relayed public client, wrong key",
       upgrade_request(relayed_https + "Authorization: Bearer secreT\r\n"), 401, "Unauthorized", false},
      {"key changed at run time", upgrade_request(relayed_https + "Authorization: Bearer newer\r\n"), 101, "",
       false, "newer"},
      {"private client without key", upgrade_request("Sec-WebSocket-Protocol: chat\r\n"), 101, "", false},
      {"private peer, rebound Host", upgrade_request("", "GET", "attacker.example"), 401, "Unauthorized",
       false},
      {"no stored key, public client", upgrade_request(relayed_https), 401, "Unauthorized", false,
       std::nullopt},
      {"no stored key, private client", upgrade_request(""), 101, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    server.state.with_write([&](runtime::SharedState& s) { s.config.api_key = c.key; });
    const std::string answer = http_exchange(server.port, c.request, c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(answer.rfind(fmt::format("HTTP/1.1 {} ", c.status), 0), 0u) << c.name << "\n" << answer;
    if (!c.body.empty()) {
      EXPECT_NE(answer.find("\r\n\r\n" + c.body), std::string::npos) << c.name << "\n" << answer;
      EXPECT_NE(answer.find("content-type: text/plain; charset=utf-8"), std::string::npos) << c.name;
    }
    EXPECT_EQ(has_header(answer, "x-content-type-options"), c.security_headers) << c.name << "\n" << answer;
    if (c.status == 101) {
      EXPECT_NE(answer.find(fmt::format("sec-websocket-accept: {}\r\n", kSampleAccept)), std::string::npos)
          << answer;
      EXPECT_NE(answer.find("upgrade: websocket\r\n"), std::string::npos);
      EXPECT_NE(answer.find("connection: upgrade\r\n"), std::string::npos);
      EXPECT_FALSE(has_header(answer, "sec-websocket-protocol")) << c.name;
      EXPECT_FALSE(has_header(answer, "cache-control")) << c.name;
    }
  }
}

TEST(WsUpgrade, StillUpgradesWhileShuttingDown) {
  WsServer server;
  server.state.with_write([](runtime::SharedState& s) { s.state = runtime::RuntimeState::ShuttingDown; });
  WsClient client(server.port);
  EXPECT_TRUE(client.ok()) << client.handshake_error().message();
}

TEST(WsSession, ForwardsPushesOnlyAndCarriesCommands) {
  WsServer server;
  FakeLoop loop(server);
  WsClient client(server.port);
  ASSERT_TRUE(client.ok()) << client.handshake_error().message();

  // Nothing is sent on connect: no greeting, no status until the loop publishes one.
  EXPECT_FALSE(client.read(300ms));
  EXPECT_FALSE(client.error());

  ASSERT_TRUE(client.send(R"({"cmd":"yaw","value":90})"));
  auto push = client.read();
  ASSERT_TRUE(push);
  EXPECT_NE(push->find("\"yaw\":90.0"), std::string::npos) << *push;
  EXPECT_EQ(push->rfind("{\"content_zoom\":", 0), 0u) << *push;

  ASSERT_TRUE(client.send(R"(["seek",12])"));
  ASSERT_TRUE(ostrel::test::wait_until([&] { return loop.received().size() >= 2; }));
  const auto got = loop.received();
  ASSERT_NE(got[1].get_if<runtime::RuntimeCommand::Seek>(), nullptr);
  EXPECT_EQ(got[1].get_if<runtime::RuntimeCommand::Seek>()->seconds, 12.0);
}

TEST(WsSession, InvalidCommandGetsOneErrorReplyAndOtherMessagesNone) {
  WsServer server;
  WsClient client(server.port);
  ASSERT_TRUE(client.ok());

  ASSERT_TRUE(client.send(R"({"cmd":"PLAY"})"));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "{\"msg\":\"unknown variant `PLAY`, expected one of " + kAllNames +
                        " at line 1 column 13\",\"type\":\"error\"}");

  // A binary message and a ping change nothing and get no reply; the ping gets its pong.
  ASSERT_TRUE(client.send(R"({"cmd":"PLAY"})", /*binary=*/true));
  ASSERT_TRUE(client.ping());
  ASSERT_TRUE(client.send(R"({"cmd":"play"})"));
  auto cmd = server.commands.recv_for(10s);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->is<runtime::RuntimeCommand::Play>());

  server.publish("marker");
  auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "marker");  // no second error reply came first
  EXPECT_EQ(client.pongs(), 1);
}

TEST(WsSession, OversizedMessagesAndFramesEndTheConnection) {
  WsServer server;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t frame;  // client frame size; 0 = the whole message in one frame
    bool stays_open;
  };
  constexpr std::size_t MiB = 1024 * 1024;
  const Case cases[] = {
      {"message of 64 MiB", 64 * MiB, 4 * MiB, true},
      {"message of 64 MiB + 1", 64 * MiB + 1, 4 * MiB, false},
      {"frame of 16 MiB", 16 * MiB, 0, true},
      {"frame of 16 MiB + 1", 16 * MiB + 1, 0, false},
  };
  for (const auto& c : cases) {
    WsClient client(server.port);
    ASSERT_TRUE(client.ok()) << c.name;
    client.stream().auto_fragment(c.frame != 0);
    if (c.frame != 0) client.stream().write_buffer_bytes(c.frame);
    std::string message = R"({"cmd":"stop"})";
    message.resize(c.size, ' ');
    (void)client.send(message);  // may fail once the server has closed
    if (c.stays_open) {
      auto cmd = server.commands.recv_for(20s);
      ASSERT_TRUE(cmd) << c.name;
      EXPECT_TRUE(cmd->is<runtime::RuntimeCommand::Stop>()) << c.name;
      EXPECT_FALSE(client.read(200ms)) << c.name;
      EXPECT_FALSE(client.error()) << c.name;
    } else {
      EXPECT_TRUE(client.wait_closed()) << c.name;
      EXPECT_FALSE(server.commands.try_recv()) << c.name;
    }
  }
  // The server goes on serving other clients.
  WsClient other(server.port);
  ASSERT_TRUE(other.ok());
  server.publish("still here");
  auto text = other.read();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "still here");
}

TEST(WsSession, UnmaskedFrameIsAProtocolError) {
  WsServer server;
  RawConnection raw(server.port);
  ASSERT_TRUE(raw.write(upgrade_request("")));
  ASSERT_EQ(raw.read_head().rfind("HTTP/1.1 101 ", 0), 0u);
  ASSERT_TRUE(raw.write(std::string("\x81\x05hello", 7)));  // a text frame without a mask
  const std::string rest = raw.read_to_end();
  EXPECT_TRUE(raw.ended());
  // The server's close frame carries 1002, protocol error.
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(rest[2]), 0x03);
  EXPECT_EQ(static_cast<unsigned char>(rest[3]), 0xEA);
  EXPECT_FALSE(server.commands.try_recv());
}

TEST(WsSession, LaggingClientSkipsToTheNewestAndKeepsReceiving) {
  WsServer server;
  WsClient client(server.port, {}, 64 * 1024);
  ASSERT_TRUE(client.ok());
  // While the client reads nothing, far more than the broadcast's 128 texts are published;
  // large texts fill the connection so the forwarding task cannot keep up.
  constexpr int kBurst = 400;
  for (int i = 0; i < kBurst; ++i) {
    std::string text = fmt::format("burst {:04}", i);
    text.resize(256 * 1024, '.');
    server.publish(std::move(text));
  }
  server.publish("final");
  int received = 0;
  std::string last;
  while (last != "final") {
    auto text = client.read(20s);
    ASSERT_TRUE(text) << "after " << received << " texts: " << client.error().message();
    ++received;
    last = text->substr(0, 10);
  }
  EXPECT_LT(received, kBurst + 1);  // the lost texts were skipped
  // It goes on receiving, and its commands still work.
  server.publish("after");
  auto after = client.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "after");
  ASSERT_TRUE(client.send(R"({"cmd":"pause"})"));
  auto cmd = server.commands.recv_for(10s);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd->is<runtime::RuntimeCommand::Pause>());
}

TEST(WsSession, AClientThatDoesNotReadItsRepliesHoldsUpNobodyElse) {
  WsServer server;
  WsClient greedy(server.port, {}, 64 * 1024);
  ASSERT_TRUE(greedy.ok());
  // Each invalid command's reply repeats the first 200 characters of the name it was sent; the
  // client reads none of them, so its connection fills, then its reply channel, and its
  // session waits for room.
  const std::string bad = R"({"cmd":")" + std::string(300, 'x') + R"("})";
  constexpr int most = 200'000;
  int sent = 0;
  while (sent < most && greedy.send(bad, false, 2s)) ++sent;
  ASSERT_LT(sent, most) << "the server never stopped reading";

  // The server thread is free: another client connects and is served.
  WsClient other(server.port);
  ASSERT_TRUE(other.ok()) << other.handshake_error().message();
  server.publish("for everyone");
  auto text = other.read();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "for everyone");

  // Once the slow client reads, its replies arrive; none was dropped while it waited.
  int replies = 0;
  while (replies < sent) {
    auto reply = greedy.read(20s);
    ASSERT_TRUE(reply) << "after " << replies << " replies";
    if (reply->rfind("{\"msg\":\"unknown variant `xxx", 0) == 0) ++replies;
  }
  ASSERT_TRUE(greedy.send(R"({"cmd":"play"})"));
  std::optional<runtime::RuntimeCommand> cmd;
  while (!cmd || !cmd->is<runtime::RuntimeCommand::Play>()) {
    cmd = server.commands.recv_for(10s);
    ASSERT_TRUE(cmd);
  }
}

}  // namespace
}  // namespace ostrel::api
