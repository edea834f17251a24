// The real program reached from another machine on the private network (a network namespace
// of the test's own, joined by a veth pair): such a caller needs the API key for the API, the
// WebSocket and the dashboard, and gets it the ways a phone or browser does (the key link,
// the dashboard session, a pairing token); this machine keeps its pass. The setting
// allow_private_network_without_key brings the private-network pass back, with a warning.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <boost/asio/write.hpp>

#include "config/config.h"
#include "support.h"
#include "support/netns.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string stored_key(const fs::path& data_dir) {
  auto parsed = config::parse_config(data_dir / "config.json");
  if (!parsed || !parsed->config.api_key) return {};
  return *parsed->config.api_key;
}

struct Remote {
  const test::NetNamespace& ns;
  std::uint16_t port;
  std::string host() const { return fmt::format("{}:{}", ns.host_address(), port); }
  // One request from inside the namespace; `extra` are header lines ending in CRLF.
  std::string call(const std::string& method, const std::string& target, const std::string& extra = "",
                   const std::string& body = "") const {
    std::string request =
        fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}", method, target, host(), extra);
    if (!body.empty())
      request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    request += "\r\n" + body;
    return ns.exchange(ns.host_address(), port, request);
  }
};

std::string ws_upgrade_headers() {
  return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n";
}

// The WebSocket answer's status: the session stays open, so only the head is awaited.
int ws_status(const test::NetNamespace& ns, std::uint16_t port, const std::string& extra) {
  boost::asio::io_context io;
  auto socket = ns.connect(io, ns.host_address(), port);
  const std::string request = fmt::format("GET /ws HTTP/1.1\r\nHost: {}:{}\r\n{}{}\r\n", ns.host_address(),
                                          port, ws_upgrade_headers(), extra);
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string got;
  std::array<char, 4096> buf{};
  boost::system::error_code ec;
  while (got.find("\r\n\r\n") == std::string::npos && !ec) {
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    got.append(buf.data(), n);
  }
  return hardening::status_of(got);
}

TEST(PrivateNetwork, CallersOtherThanThisMachinePresentTheKey) {
  auto ns = test::NetNamespace::create();
  if (!ns) GTEST_SKIP() << ns.error();
  test::TempDir tmp;
  auto rt = test::RuntimeProcess::start(tmp / "data");
  ASSERT_TRUE(rt.wait_for_log("REST API listening on 0.0.0.0")) << rt.console();
  const std::string key = stored_key(rt.data_dir());
  ASSERT_FALSE(key.empty());
  const Remote remote{*ns, rt.port()};
  const std::string bearer = "Authorization: Bearer " + key + "\r\n";

  // The API: refused without the key, served with it; this machine keeps its pass.
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/api/v1/status")), 401);
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/api/v1/status", bearer)), 200);
  EXPECT_EQ(hardening::status_of(hardening::send_raw(
                rt.port(), "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
            200);

  // The dashboard: locked without the key; the key link sets the session cookie, which then
  // opens the page, the API and the WebSocket.
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/dashboard")), 401);
  const std::string link = remote.call("GET", "/dashboard?api_key=" + key);
  ASSERT_EQ(hardening::status_of(link), 303) << link;
  const std::string set_cookie = test::header_value(link, "set-cookie");
  ASSERT_EQ(set_cookie.rfind("zq_dashboard_key=", 0), 0u) << link;
  const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';')) + "\r\n";
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/dashboard", cookie)), 200);
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/api/v1/status", cookie)), 200);
  EXPECT_EQ(ws_status(*ns, rt.port(), ""), 401);
  EXPECT_EQ(ws_status(*ns, rt.port(), cookie), 101);
  EXPECT_EQ(ws_status(*ns, rt.port(), bearer), 101);

  // The dashboard session: the key given once in the header becomes the cookie.
  const std::string session = remote.call("POST", "/dashboard/session", bearer);
  EXPECT_EQ(hardening::status_of(session), 204) << session;
  EXPECT_EQ(test::header_value(session, "set-cookie").rfind("zq_dashboard_key=", 0), 0u) << session;
  EXPECT_EQ(hardening::status_of(remote.call("POST", "/dashboard/session")), 401);
  // The QR code for the phone is for key holders.
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/dashboard/qr.svg")), 401);
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/dashboard/qr.svg", bearer)), 200);

  // Pairing: a window opened by a key holder gives a one-time token that a phone exchanges
  // for the cookie.
  const std::string opened = remote.call("POST", "/api/v1/remote/pairing", bearer);
  ASSERT_EQ(hardening::status_of(opened), 200) << opened;
  const auto token_at = opened.find("zqpair_");
  ASSERT_NE(token_at, std::string::npos) << opened;
  const std::string token = opened.substr(token_at, 71);
  const std::string paired = remote.call("GET", "/dashboard?pair_token=" + token);
  EXPECT_EQ(hardening::status_of(paired), 303) << paired;
  EXPECT_EQ(test::header_value(paired, "set-cookie").rfind("zq_dashboard_key=", 0), 0u);
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/dashboard?pair_token=" + token)), 401);  // used up

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

TEST(PrivateNetwork, TheSettingRestoresThePassWithAWarning) {
  auto ns = test::NetNamespace::create();
  if (!ns) GTEST_SKIP() << ns.error();
  test::TempDir tmp;
  fs::create_directories(tmp / "data");
  std::ofstream(tmp / "data" / "config.json")
      << R"({"rest_bind_address":"127.0.0.1","allow_private_network_without_key":true})";
  auto rt = test::RuntimeProcess::start(tmp / "data");
  ASSERT_TRUE(rt.wait_for_log("REST API listening on 0.0.0.0")) << rt.console();
  EXPECT_NE(rt.console().find("allow_private_network_without_key is on"), std::string::npos);
  EXPECT_NE(rt.console().find("rest_bind_address 127.0.0.1 was widened to 0.0.0.0"), std::string::npos);
  const Remote remote{*ns, rt.port()};
  EXPECT_EQ(hardening::status_of(remote.call("GET", "/api/v1/status")), 200);
  EXPECT_EQ(ws_status(*ns, rt.port(), ""), 101);
  // Still not for a page that reached the machine through a rebound name.
  const std::string rebound =
      ns->exchange(ns->host_address(), rt.port(),
                   "GET /api/v1/status HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(hardening::status_of(rebound), 401);
  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel::api
