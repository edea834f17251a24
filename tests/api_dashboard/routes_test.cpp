// The routes through the program's router in memory: the pairing flow with a controlled
// clock, the dashboard bootstrap, the access record per caller, the debug snapshot while the
// shared state is locked.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "../api/test_http.h"
#include "api/api.h"
#include "api/dashboard/access_info.h"
#include "api/dashboard/pairing.h"
#include "api/system/debug_snapshot.h"
#include "diagnostics/diagnostics.h"

namespace ostrel::api {
namespace {

using runtime::set_lan_address_source;
using runtime::set_pairing_clock_for_testing;

using test::make_request;
using test::run_sync;

struct Routes : ::testing::Test {
  runtime::SharedStateHandle state = test::make_state("the key");
  std::shared_ptr<const Router> router;
  std::uint64_t now = 1'800'000'000'000;

  void SetUp() override {
    set_pairing_clock_for_testing([this] { return now; });
    set_lan_address_source([] { return std::optional<std::string>("192.168.1.20"); });
    router = build_router(test::make_context(state));
  }
  void TearDown() override {
    set_pairing_clock_for_testing({});
    set_lan_address_source({});
  }
  Reply send(ApiRequest request) {
    return run_sync([&]() -> boost::asio::awaitable<Reply> { co_return co_await router->handle(request); }());
  }
  static ApiRequest with_bearer(ApiRequest r) {
    r.headers.add("authorization", "Bearer the key");
    return r;
  }
  // A public client relayed by an HTTPS proxy on this machine.
  static ApiRequest relayed(std::string method, std::string target) {
    ApiRequest r = make_request(std::move(method), std::move(target), "127.0.0.1");
    r.headers.add("x-forwarded-proto", "https");
    r.headers.add("x-forwarded-for", "203.0.113.9");
    return r;
  }
};

TEST_F(Routes, PairingTokenOpensTheDashboardOnceWithinTheWindow) {
  // Without the key even a LAN client is refused; with it the window opens.
  EXPECT_EQ(send(make_request("POST", "/api/v1/remote/pairing")).response.status, 401u);
  const Reply opened = send(with_bearer(make_request("POST", "/api/v1/remote/pairing")));
  ASSERT_EQ(opened.response.status, 200u);
  const auto info = nlohmann::json::parse(opened.response.body);
  const std::string token = info["token"];
  EXPECT_EQ(info["state"], "pairing_open");

  now += pairing_window_ms - 1;  // the last millisecond of the window
  const Reply redirect = send(relayed("GET", "/dashboard?pair_token=" + token));
  EXPECT_EQ(redirect.response.status, 303u);
  EXPECT_EQ(redirect.response.headers.first("location"), "/dashboard");
  EXPECT_EQ(redirect.response.headers.first("set-cookie"),
            "zq_dashboard_key=the%20key; Path=/; Max-Age=2592000; SameSite=Strict; HttpOnly; Secure");
  EXPECT_TRUE(redirect.response.headers.first("strict-transport-security"));

  // Used up: a public client gets the locked page; the status reads waiting.
  const Reply again = send(relayed("GET", "/dashboard?pair_token=" + token));
  EXPECT_EQ(again.response.status, 401u);
  EXPECT_EQ(again.response.headers.first("cache-control"), "no-store");
  EXPECT_NE(again.response.body.find("Controls are locked"), std::string::npos);
  const auto status =
      nlohmann::json::parse(send(with_bearer(make_request("GET", "/api/v1/remote/status"))).response.body);
  EXPECT_EQ(status["state"], "waiting");

  // A fresh window, presented once it has ended: refused.
  const std::string second = nlohmann::json::parse(
      send(with_bearer(make_request("POST", "/api/v1/remote/pairing"))).response.body)["token"];
  EXPECT_NE(second, token);
  now += pairing_window_ms;
  EXPECT_EQ(send(relayed("GET", "/dashboard?pair_token=" + second)).response.status, 401u);
}

TEST_F(Routes, PairingNeedsAConfiguredKey) {
  state.with_write([](runtime::SharedState& s) { s.config.api_key.reset(); });
  const Reply r = send(make_request("GET", "/api/v1/remote/status", "127.0.0.1"));
  EXPECT_EQ(r.response.status, 403u);
  EXPECT_EQ(r.response.body, "Remote pairing requires API auth to be enabled");
}

TEST_F(Routes, DashboardBootstrapAndSession) {
  const Reply wrong = send(relayed("GET", "/dashboard?api_key=nope"));
  EXPECT_EQ(wrong.response.status, 401u);
  const Reply right = send(relayed("GET", "/dashboard?api_key=the%20key"));
  EXPECT_EQ(right.response.status, 303u);
  ASSERT_TRUE(right.response.headers.first("set-cookie"));
  ApiRequest follow = relayed("GET", "/dashboard");
  follow.headers.add("cookie", "zq_dashboard_key=the%20key");
  const Reply page = send(std::move(follow));
  EXPECT_EQ(page.response.status, 200u);
  EXPECT_EQ(page.response.headers.first("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.response.headers.first("content-security-policy"));
  // Without the key the page opens on this machine only; a private-network caller gets the
  // locked page.
  EXPECT_EQ(send(make_request("GET", "/dashboard", "127.0.0.1")).response.status, 200u);
  EXPECT_EQ(send(make_request("GET", "/dashboard", "192.168.1.44")).response.status, 401u);

  const Reply session = send(with_bearer(make_request("POST", "/dashboard/session")));
  EXPECT_EQ(session.response.status, 204u);
  EXPECT_EQ(session.response.headers.first("set-cookie"),
            "zq_dashboard_key=the%20key; Path=/; Max-Age=2592000; SameSite=Strict; HttpOnly");
  const Reply refused = send(make_request("POST", "/dashboard/session"));
  EXPECT_EQ(refused.response.status, 401u);
  EXPECT_EQ(refused.response.body, "Unauthorized");
  EXPECT_FALSE(refused.response.headers.first("set-cookie"));
  EXPECT_EQ(send(make_request("GET", "/dashboard/qr.svg")).response.status, 401u);
}

TEST_F(Routes, AccessRecordCarriesTheKeyOnlyForItsHolder) {
  const auto lan = nlohmann::json::parse(send(make_request("GET", "/api/v1/access")).response.body);
  const auto holder =
      nlohmann::json::parse(send(with_bearer(make_request("GET", "/api/v1/access"))).response.body);
  EXPECT_EQ(lan["primary_url"], "http://192.168.1.20:8080/dashboard/login");
  EXPECT_EQ(holder["primary_url"], "http://192.168.1.20:8080/dashboard/login#api_key=the%20key");
  EXPECT_EQ(lan["note"], holder["note"]);
  EXPECT_EQ(lan.size(), 7u);
}

TEST_F(Routes, DebugSnapshotIsBusyWhileTheStateIsWriteLocked) {
  std::promise<void> locked, release;
  auto release_f = release.get_future().share();
  std::thread holder([&] {
    state.with_write([&](runtime::SharedState&) {
      locked.set_value();
      release_f.wait_for(std::chrono::seconds(30));
    });
  });
  locked.get_future().wait();
  // Through the router: neither its shutdown guard nor the handler may wait for the writer.
  const Reply answer = send(make_request("GET", "/api/v1/debug/runtime-snapshot"));
  const auto busy = nlohmann::json::parse(answer.response.body);
  release.set_value();
  holder.join();
  EXPECT_EQ(busy["app"], nlohmann::json({{"busy", true}}));
  EXPECT_EQ(busy["video"], nlohmann::json({{"busy", true}}));
  ASSERT_TRUE(busy["diagnostics"]["heartbeats"].contains("api_debug_snapshot"));
  EXPECT_LE(busy["diagnostics"]["heartbeats"]["api_debug_snapshot"].get<std::uint64_t>(),
            busy["diagnostics"]["now_ms"].get<std::uint64_t>());

  state.with_write([](runtime::SharedState& s) {
    s.yaw_degrees = 190.0f;
    s.content_zoom = 0.1f;
  });
  const Reply r = send(make_request("GET", "/api/v1/debug/runtime-snapshot"));
  EXPECT_EQ(r.response.body.rfind(R"({"app":{"active_profile_id":null,"current_content":null,"fps":0.0,)", 0),
            0u)
      << r.response.body;
  const auto full = nlohmann::json::parse(r.response.body);
  EXPECT_EQ(full["app"]["view"]["yaw"], 190.0);
  EXPECT_NE(r.response.body.find(R"("content_zoom":0.10000000149011612)"), std::string::npos);
  EXPECT_EQ(full["app"]["state"], "Idle");
  EXPECT_EQ(full["app"]["mode"], "Standalone");
  EXPECT_TRUE(full["video"].is_null());
}

}  // namespace
}  // namespace ostrel::api

// The in-memory request helpers of the control-server tests.
#include "../api/test_http.cpp"  // NOLINT
