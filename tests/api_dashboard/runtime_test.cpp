// The real program over loopback: the QR code decodes to the dashboard's login address, the
// cookie earned with the key opens /api/v1 to a relayed HTTPS client, the client log lands in
// the run log with its line feeds escaped, the OpenAPI document.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../api/test_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

using test::exchange;
using test::parse_responses;

test::WireResponse call(std::uint16_t port, std::string_view method, std::string_view target,
                        std::string_view extra_headers = "", std::string_view body = "") {
  const std::string raw =
      fmt::format("{} {} HTTP/1.1\r\nHost: [::1]\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                  method, target, extra_headers, body.size(), body);
  auto rs = parse_responses(exchange(port, raw, std::chrono::seconds(10), "::1"), method == "HEAD");
  EXPECT_EQ(rs.size(), 1u) << method << " " << target;
  return rs.empty() ? test::WireResponse{} : rs[0];
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(DashboardRuntime, QrCookieLogsAndOpenApi) {
  ostrel::test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  ostrel::test::write_text(data / "config.json",
                           R"({"rest_bind_address": "::1", "api_key": "replaced at start"})");
  auto rt = ostrel::test::RuntimeProcess::start(data);
  const auto port = rt.port();
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on [::1]:{}", port))) << rt.console();
  // Every start stores a fresh key in the settings file.
  std::ifstream settings(data / "config.json");
  const std::string key = nlohmann::json::parse(settings)["api_key"];
  const std::string bearer = "Authorization: Bearer " + key + "\r\n";

  // The client log, escaped in the run log, then read back through the log tail.
  const auto logged = call(port, "POST", "/api/v1/logs/client", bearer + "Content-Type: application/json\r\n",
                           R"({"level":"warn","message":"first\nsecond","sequence":3})");
  EXPECT_EQ(logged.status, 200);
  EXPECT_EQ(logged.body, R"({"accepted":true})");
  // The run log holds the record as one line, its line feed escaped inside the JSON text.
  ASSERT_TRUE(ostrel::test::wait_until([&] {
    auto file = rt.log_file();
    if (!file) return false;
    std::ifstream in(*file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(
               R"("module":"ostrel::web_ui","msg":"web_ui_log seq=3 ts_ms=0.000 source= context= message=first\nsecond )") !=
           std::string::npos;
  }));

  // The QR code, rendered and decoded by outside tools.
  const auto qr = call(port, "GET", "/dashboard/qr.svg", bearer);
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.header("content-type"), "image/svg+xml; charset=utf-8");
  const auto svg = tmp.path() / "qr.svg", png = tmp.path() / "qr.png";
  std::ofstream(svg) << qr.body;
  run(fmt::format("rsvg-convert -o '{}' '{}'", png.string(), svg.string()));
  const std::string expected = fmt::format("http://127.0.0.1:{}/dashboard/login#api_key={}", port, key);
  EXPECT_EQ(run(fmt::format("zbarimg -q --raw '{}'", png.string())), expected + "\n");

  // The key in the query becomes the cookie; the cookie alone passes the key check for a
  // public client relayed by a local HTTPS proxy.
  const std::string relayed = "X-Forwarded-Proto: https\r\nX-Forwarded-For: 203.0.113.9\r\n";
  const auto boot = call(port, "GET", "/dashboard?api_key=" + key, relayed);
  EXPECT_EQ(boot.status, 303);
  EXPECT_EQ(boot.header("location"), "/dashboard");
  const auto cookie = boot.header("set-cookie").value_or("");
  EXPECT_EQ(cookie,
            "zq_dashboard_key=" + key + "; Path=/; Max-Age=2592000; SameSite=Strict; HttpOnly; Secure");
  const std::string cookie_header = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
  EXPECT_EQ(call(port, "GET", "/api/v1/access", relayed).status, 401);
  const auto access = call(port, "GET", "/api/v1/access", relayed + cookie_header);
  EXPECT_EQ(access.status, 200);
  EXPECT_EQ(nlohmann::json::parse(access.body)["primary_url"], expected);

  // The OpenAPI document, and HEAD with the same headers and no body.
  const auto doc = call(port, "GET", "/api/v1/openapi.json", bearer);
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(doc.body)["openapi"], "3.0.0");
  const auto head = call(port, "HEAD", "/api/v1/openapi.json", bearer);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(doc.body.size()));
  EXPECT_TRUE(head.body.empty());

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0) << rt.console();
}

}  // namespace
}  // namespace ostrel::api
