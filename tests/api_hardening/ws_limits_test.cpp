// WebSocket sessions a client could abuse: close codes outside the valid ranges, frames over
// the limit, unfinished messages that pin memory, and connections left idle.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/http/ws_session.h"
#include "support/ws_support.h"

namespace ostrel::api {
namespace {

using namespace wstest;

std::string upgrade_request() {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A masked client frame (mask 0x11 0x22 0x33 0x44). `length` is the announced payload length
// (the payload given may be shorter: the rest follows later or never).
std::string client_frame(unsigned first_byte, const std::string& payload, std::uint64_t length) {
  std::string f;
  f += static_cast<char>(first_byte);
  if (length < 126) {
    f += static_cast<char>(0x80 | length);
  } else if (length < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(length >> 8);
    f += static_cast<char>(length & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  for (unsigned char m : mask) f += static_cast<char>(m);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}
std::string client_frame(unsigned first_byte, const std::string& payload) {
  return client_frame(first_byte, payload, payload.size());
}

std::string close_payload(unsigned code) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

// The code of the server's close frame at the start of `bytes`, or -1.
int server_close_code(const std::string& bytes) {
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0x88) return -1;
  return (static_cast<unsigned char>(bytes[2]) << 8) | static_cast<unsigned char>(bytes[3]);
}

// Opens a raw session: the 101 is read, nothing else.
std::unique_ptr<RawConnection> open_session(std::uint16_t port) {
  auto raw = std::make_unique<RawConnection>(port);
  EXPECT_TRUE(raw->write(upgrade_request()));
  EXPECT_EQ(raw->read_head().rfind("HTTP/1.1 101 ", 0), 0u);
  return raw;
}

struct LimitsGuard {
  explicit LimitsGuard(const WsLimits& l) : saved(ws_limits()) { set_ws_limits_for_testing(l); }
  ~LimitsGuard() { set_ws_limits_for_testing(saved); }
  WsLimits saved;
};

TEST(WsLimits, CloseCodesOutsideTheValidRangesAreAProtocolError) {
  WsServer server;
  const struct {
    unsigned code;
    int answer;
  } cases[] = {{5000, 1002}, {65535, 1002}, {999, 1002},  {1005, 1002},
               {2999, 1002}, {1000, 1000},  {3000, 3000}, {4999, 4999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto raw = open_session(server.port);
    ASSERT_TRUE(raw->write(client_frame(0x88, close_payload(c.code))));
    EXPECT_EQ(server_close_code(raw->read_to_end()), c.answer);
  }
}

TEST(WsLimits, AnOversizedFrameGetsA1009CloseFrame) {
  WsServer server;
  auto raw = open_session(server.port);
  ASSERT_TRUE(raw->write(client_frame(0x81, "{}", ws_max_frame_bytes + 1)));
  const std::string rest = raw->read_to_end();
  EXPECT_TRUE(raw->ended());
  EXPECT_EQ(server_close_code(rest), 1009);
}

// Unfinished messages of all sessions share one budget: the session whose bytes pass it is
// closed with 1009 and the memory comes back; the others go on.
TEST(WsLimits, UnfinishedMessagesShareOneBudget) {
  LimitsGuard limits(WsLimits{512 * 1024, std::chrono::seconds(30), std::chrono::seconds(90)});
  WsServer server;
  const std::size_t base = ws_unfinished_bytes();
  auto first = open_session(server.port);
  auto second = open_session(server.port);
  const std::string piece(300 * 1024, 'a');
  // A text message started and never finished (no final frame), on each connection.
  // A ping after it: once its pong is back, the server has taken the whole piece.
  ASSERT_TRUE(first->write(client_frame(0x01, piece) + client_frame(0x89, "p")));
  const std::string pong = first->read_until([](const std::string& s) { return s.size() >= 3; });
  ASSERT_EQ(pong.substr(0, 3), std::string("\x8a\x01p", 3));
  auto held = [&] { return ws_unfinished_bytes() - base; };
  ASSERT_EQ(held(), piece.size());
  // The server closes the session as soon as the budget is passed, which may be before the
  // whole piece is written: the rest of the write may then fail.
  (void)second->write(client_frame(0x01, piece));
  EXPECT_EQ(server_close_code(second->read_to_end()), 1009);
  EXPECT_TRUE(second->ended());
  // The first session still works: its message can be finished, and is answered (it is no
  // command); by then nothing is held any more.
  ASSERT_TRUE(first->write(client_frame(0x80, "")));
  const std::string reply = first->read_until([](const std::string& s) { return s.size() >= 2; });
  EXPECT_EQ(static_cast<unsigned char>(reply.empty() ? 0 : reply[0]), 0x81);
  EXPECT_FALSE(first->ended());
  EXPECT_EQ(held(), 0u);
}

TEST(WsLimits, IdleSessionsArePingedAndClosed) {
  LimitsGuard limits(WsLimits{128u << 20, std::chrono::milliseconds(100), std::chrono::milliseconds(350)});
  WsServer server;
  // A client that answers the pings (its layer does while it reads) stays past the time-out.
  WsClient alive(server.port);
  ASSERT_TRUE(alive.ok());
  EXPECT_FALSE(alive.read(std::chrono::milliseconds(1000)));
  EXPECT_FALSE(alive.error());
  server.publish("still here");
  auto text = alive.read(std::chrono::seconds(5));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "still here");
  // A raw client that never answers is closed once the idle time-out has passed.
  auto silent = open_session(server.port);
  const auto started = std::chrono::steady_clock::now();
  const std::string seen = silent->read_to_end(std::chrono::seconds(10));
  EXPECT_TRUE(silent->ended());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(static_cast<unsigned char>(seen.empty() ? 0 : seen[0]), 0x89);  // it was pinged first
}

}  // namespace
}  // namespace ostrel::api
