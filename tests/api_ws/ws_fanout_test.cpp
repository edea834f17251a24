// The status fan-out on the wire: the frames every session receives, byte for byte, and clients
// that read at different speeds while texts, replies and partial socket writes interleave.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/ws_support.h"

namespace ostrel::api {
namespace {

using namespace wstest;

constexpr const char* kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One unmasked server frame, with the shortest length form the protocol allows.
std::string frame(unsigned char first_byte, const std::string& payload) {
  std::string out(1, static_cast<char>(first_byte));
  const std::uint64_t len = payload.size();
  if (len <= 125) {
    out += static_cast<char>(len);
  } else if (len <= 0xFFFF) {
    out += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
  }
  return out + payload;
}

// A masked client text frame (mask key zero, so the payload reads as it is).
std::string client_text(const std::string& payload) {
  std::string out = frame(0x81, payload);
  out[1] = static_cast<char>(static_cast<unsigned char>(out[1]) | 0x80);
  const std::size_t header = out.size() - payload.size();
  out.insert(header, 4, '\0');
  return out;
}

std::string text_of(std::size_t size, char fill) {
  std::string text = fmt::format("text of {} bytes ", size).substr(0, size);
  text.resize(size, fill);
  return text;
}

TEST(WsFanout, StatusFramesAreTheProtocolsOwnFraming) {
  WsServer server;
  RawConnection raw(server.port);
  ASSERT_TRUE(raw.write(kUpgrade));
  ASSERT_EQ(raw.read_head().rfind("HTTP/1.1 101 ", 0), 0u);

  constexpr std::size_t kWriteBuffer = 128 * 1024;  // longer texts go in several frames
  struct Case {
    std::string text;
    std::string wire;  // what the client receives
  };
  std::vector<Case> cases;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126},
                           std::size_t{65535}, std::size_t{65536}, kWriteBuffer}) {
    std::string text = text_of(size, static_cast<char>('a' + cases.size()));
    std::string wire = frame(0x81, text);
    cases.push_back({std::move(text), std::move(wire)});
  }
  // One byte past the write buffer: a first text frame that is not final, then the final
  // continuation frame with the last byte.
  std::string long_text = text_of(kWriteBuffer + 1, 'z');
  std::string long_wire =
      frame(0x01, long_text.substr(0, kWriteBuffer)) + frame(0x80, long_text.substr(kWriteBuffer));
  cases.push_back({std::move(long_text), std::move(long_wire)});

  auto read_bytes = [&](std::size_t n) {
    return raw.read_until([n](const std::string& got) { return got.size() >= n; });
  };
  // One at a time, each published while the session waits for it, then all in one burst.
  for (const auto& c : cases) {
    server.publish(c.text);
    EXPECT_EQ(read_bytes(c.wire.size()), c.wire) << c.text.size() << " bytes";
  }
  std::string all;
  for (const auto& c : cases) {
    server.publish(c.text);
    all += c.wire;
  }
  EXPECT_EQ(read_bytes(all.size()), all);

  // A reply to a refused command comes in a frame of its own between the texts.
  ASSERT_TRUE(raw.write(client_text(R"({"cmd":"PLAY"})")));
  server.publish(cases[2].text);
  const std::string reply = "{\"msg\":\"unknown variant `PLAY`";
  const std::string got = raw.read_until([&](const std::string& s) {
    return s.find(cases[2].wire) != std::string::npos && s.find("\"type\":\"error\"}") != std::string::npos;
  });
  const auto at = got.find(cases[2].wire);
  ASSERT_NE(at, std::string::npos);
  const std::string rest = got.substr(0, at) + got.substr(at + cases[2].wire.size());
  ASSERT_GE(rest.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0x81);
  EXPECT_EQ(rest.substr(4, reply.size()), reply);  // a 16-bit length: the reply lists every name
  EXPECT_FALSE(raw.ended());
}

TEST(WsFanout, ASlowReaderGetsEveryTextInOrderWhileAFastOneKeepsUp) {
  WsServer server;
  WsClient fast(server.port);
  WsClient slow(server.port, {}, 16 * 1024);
  ASSERT_TRUE(fast.ok());
  ASSERT_TRUE(slow.ok());
  // Fewer texts than the broadcast holds, but far more bytes (9 MB) than the slow client's
  // connection takes while it reads nothing: its socket fills, takes parts of frames, then nothing, and its
  // texts wait for it. Its refused commands put replies between them.
  constexpr int kTexts = 100;
  auto text = [](int i) {
    std::string t = fmt::format("text {:03} ", i);
    t.resize(static_cast<std::size_t>(60'000 + 613 * i), static_cast<char>('a' + i % 26));
    return t;
  };
  int replies_due = 0;
  for (int i = 0; i < kTexts; ++i) {
    server.publish(text(i));
    auto got = fast.read();
    ASSERT_TRUE(got) << "text " << i << ": " << fast.error().message();
    ASSERT_EQ(*got, text(i));
    if (i % 10 == 0 && slow.send(R"({"cmd":"PLAY"})", false, 2s)) ++replies_due;
  }
  int next = 0;
  int replies = 0;
  while (next < kTexts || replies < replies_due) {
    auto got = slow.read(20s);
    ASSERT_TRUE(got) << "after " << next << " texts: " << slow.error().message();
    if (got->rfind("{\"msg\":", 0) == 0) {
      ++replies;
      continue;
    }
    ASSERT_LT(next, kTexts);
    ASSERT_EQ(*got, text(next)) << "text " << next;
    ++next;
  }
  EXPECT_EQ(replies, replies_due);
  // Both go on with the next text.
  server.publish("after");
  for (WsClient* c : {&fast, &slow}) {
    auto got = c->read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "after");
  }
}

TEST(WsFanout, AClientThatLeavesWithFramesHalfSentHoldsUpNobody) {
  WsServer server;
  WsClient fast(server.port);
  ASSERT_TRUE(fast.ok());
  {
    WsClient gone(server.port, {}, 16 * 1024);
    ASSERT_TRUE(gone.ok());
    for (int i = 0; i < 100; ++i) {
      server.publish(std::string(100'000, static_cast<char>('a' + i % 26)));
      auto got = fast.read();
      ASSERT_TRUE(got) << "text " << i;
      ASSERT_EQ(got->size(), 100'000u);
    }
  }  // goes away without reading or closing
  server.publish("after");
  auto got = fast.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "after");
  WsClient later(server.port);
  ASSERT_TRUE(later.ok());
  server.publish("later");
  for (WsClient* c : {&fast, &later}) {
    got = c->read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "later");
  }
}

}  // namespace
}  // namespace ostrel::api
