// The real program: listeners of the bind list, the router's own answers and the static
// showcase folder over loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "test_http.h"

namespace ostrel::api {
namespace {

using test::parse_responses;

std::string get(std::string_view method, std::string_view target) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method, target);
}

TEST(RuntimeServer, ListensOnBothLoopbacksAndAnswersByItself) {
  ostrel::test::TempDir tmp;
  const auto data = tmp.path() / "data";
  std::filesystem::create_directories(data);
  ostrel::test::write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  const auto bundle = tmp.path() / "bundle";
  std::filesystem::create_directories(bundle / "sub");
  ostrel::test::write_text(bundle / "showcase.html", "<html>showcase</html>");
  ostrel::test::write_text(bundle / "sub" / "index.html", "sub index");
  ostrel::test::write_text(tmp.path() / "config.json", "outside the folder");

  ostrel::test::RuntimeOptions options;
  options.env.emplace_back("OSTREL_MATTERPORT_BUNDLE_DIR", bundle.string());
  auto rt = ostrel::test::RuntimeProcess::start(data, options);
  const auto port = rt.port();
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", port))) << rt.console();
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on [::1]:{}", port))) << rt.console();

  // The CORS preflight: 200 with its headers and no security headers, on either listener.
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto rs = parse_responses(
        test::exchange(port, get("OPTIONS", "/api/v1/status"), std::chrono::seconds(10), host));
    ASSERT_EQ(rs.size(), 1u) << host;
    EXPECT_EQ(rs[0].status, 200);
    EXPECT_EQ(rs[0].header("access-control-allow-methods"), "*");
    EXPECT_EQ(rs[0].header("access-control-allow-headers"), "*");
    EXPECT_EQ(rs[0].header("vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(rs[0].header("cache-control"));
    EXPECT_FALSE(rs[0].header("access-control-allow-origin"));
  }

  auto nope = parse_responses(test::exchange(port, get("GET", "/api/v1/nope")));
  ASSERT_EQ(nope.size(), 1u);
  EXPECT_EQ(nope[0].status, 404);
  EXPECT_TRUE(nope[0].body.empty());
  EXPECT_FALSE(nope[0].header("cache-control"));

  auto put = parse_responses(test::exchange(port, get("PUT", "/matterport-bundle/showcase.html")));
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].status, 405);
  EXPECT_EQ(put[0].header("allow"), "GET,HEAD");

  auto page = parse_responses(test::exchange(port, get("GET", "/matterport-bundle/showcase.html")));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].status, 200);
  EXPECT_EQ(page[0].body, "<html>showcase</html>");
  EXPECT_EQ(page[0].header("content-type"), "text/html");

  auto folder = parse_responses(test::exchange(port, get("GET", "/matterport-bundle/sub/")));
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0].body, "sub index");

  auto range = parse_responses(
      test::exchange(port, fmt::format("GET /matterport-bundle/showcase.html HTTP/1.1\r\nHost: x\r\n"
                                       "Range: bytes=6-13\r\nConnection: close\r\n\r\n")));
  ASSERT_EQ(range.size(), 1u);
  EXPECT_EQ(range[0].status, 206);
  EXPECT_EQ(range[0].body, "showcase");

  for (const char* escape :
       {"/matterport-bundle/../config.json", "/matterport-bundle/%2e%2e/config.json",
        "/matterport-bundle/..%2fconfig.json", "/matterport-bundle/%2E%2E%2Fconfig.json",
        "/matterport-bundle/sub/..%5c..%5cconfig.json", "/matterport-bundle/missing.html"}) {
    auto rs = parse_responses(test::exchange(port, get("GET", escape)));
    ASSERT_EQ(rs.size(), 1u) << escape;
    EXPECT_EQ(rs[0].status, 404) << escape;
    EXPECT_TRUE(rs[0].body.empty()) << escape;
  }

  rt.terminate();
  EXPECT_TRUE(rt.wait_exit().has_value());
}

}  // namespace
}  // namespace ostrel::api
