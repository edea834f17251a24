// The pure parts of the dashboard access and diagnostics routes: login addresses, the pairing
// window and link, the cookie, query parameters, log tail selection and client-log cleaning.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api/dashboard/access_info.h"
#include "api/dashboard/dashboard.h"
#include "api/dashboard/dashboard_pages.h"
#include "api/dashboard/pairing.h"
#include "api/matterport/matterport_catalog.h"
#include "api/system/logs.h"
#include "config/config.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

using runtime::access_response_to_json;
using runtime::AccessInputs;
using runtime::AccessResponse;
using runtime::append_relay_param;
using runtime::build_access_info;
using runtime::build_pairing_status;
using runtime::open_pairing_session;
using runtime::pairing_info_to_json;
using runtime::probe_lan_address;
using runtime::set_lan_address_source;

using Urls = std::vector<std::string>;

TEST(AccessInfo, AddressesFlagsAndNotes) {
  const std::optional<std::string> lan = "192.168.1.20";
  struct Case {
    AccessInputs in;
    std::optional<std::string> lan;
    Urls urls;
    std::string primary;
    bool lan_accessible;
    std::string note_start;
  };
  const Case cases[] = {
      {{"0.0.0.0", 8080, std::nullopt, std::nullopt},
       lan,
       {"http://192.168.1.20:8080/dashboard/login", "http://localhost:8080/dashboard/login"},
       "http://192.168.1.20:8080/dashboard/login",
       true,
       "No dashboard access key"},
      {{"::", 8080, "a b", std::nullopt},
       lan,
       {"http://192.168.1.20:8080/dashboard/login#api_key=a%20b",
        "http://localhost:8080/dashboard/login#api_key=a%20b"},
       "http://192.168.1.20:8080/dashboard/login#api_key=a%20b",
       true,
       "This QR opens the browser controls"},
      {{"127.0.0.1", 8080, "k", "https://x.example"},
       lan,
       {"http://127.0.0.1:8080/dashboard/login#api_key=k", "http://localhost:8080/dashboard/login#api_key=k",
        "https://x.example/dashboard/login#api_key=k"},
       "https://x.example/dashboard/login#api_key=k",
       false,
       "The API is bound to localhost"},
      {{"::1", 8080, std::nullopt, std::nullopt},
       lan,
       {"http://127.0.0.1:8080/dashboard/login", "http://localhost:8080/dashboard/login"},
       "http://127.0.0.1:8080/dashboard/login",
       false,
       "The API is bound to localhost"},
      {{"fe80::1", 8080, std::nullopt, std::nullopt},
       std::nullopt,
       {"http://[fe80::1]:8080/dashboard/login", "http://localhost:8080/dashboard/login"},
       "http://[fe80::1]:8080/dashboard/login",
       true,
       "No dashboard access key"},
      {{"192.168.1.20", 9000, std::nullopt, std::nullopt},
       lan,
       {"http://192.168.1.20:9000/dashboard/login", "http://localhost:9000/dashboard/login"},
       "http://192.168.1.20:9000/dashboard/login",
       true,
       "No dashboard access key"},
      {{"0.0.0.0", 8080, "k", "  https://203.0.113.7/ops/  "},
       std::nullopt,
       {"http://localhost:8080/dashboard/login#api_key=k",
        "https://203.0.113.7/ops/dashboard/login#api_key=k"},
       "https://203.0.113.7/ops/dashboard/login#api_key=k",
       true,
       "This QR opens the configured HTTPS"},
      {{"0.0.0.0", 8080, "k", "http://203.0.113.7"},
       std::nullopt,
       {"http://localhost:8080/dashboard/login#api_key=k"},
       "http://localhost:8080/dashboard/login#api_key=k",
       false,
       "No LAN address was detected"},
      {{"0.0.0.0", 8080, "k", " /// "},
       std::nullopt,
       {"http://localhost:8080/dashboard/login#api_key=k"},
       "http://localhost:8080/dashboard/login#api_key=k",
       false,
       "No LAN address was detected"},
  };
  for (const auto& c : cases) {
    const AccessResponse r = build_access_info(c.in, c.lan);
    SCOPED_TRACE(c.in.bind_address + " " + c.in.public_dashboard_url.value_or("-"));
    EXPECT_EQ(r.urls, c.urls);
    EXPECT_EQ(r.primary_url, c.primary);
    EXPECT_EQ(r.lan_accessible, c.lan_accessible);
    EXPECT_EQ(r.note.rfind(c.note_start, 0), 0u) << r.note;
    EXPECT_EQ(r.public_url_configured, r.primary_url.starts_with("https://"));
  }
  for (const char* pub : {"https://203.0.113.7/dashboard", "https://203.0.113.7/dashboard/login/"}) {
    const auto r = build_access_info(AccessInputs{"0.0.0.0", 8080, std::nullopt, pub}, std::nullopt);
    EXPECT_EQ(r.primary_url, "https://203.0.113.7/dashboard/login");
  }
  EXPECT_TRUE(
      build_access_info(AccessInputs{"0.0.0.0", 8080, std::nullopt, "HTTPS://203.0.113.7"}, std::nullopt)
          .urls.size() == 1);
}

TEST(AccessInfo, WithoutTheKeyFragmentOnlyTheAddressesChange) {
  const AccessInputs in{"0.0.0.0", 8080, "secret", std::nullopt};
  const auto with = build_access_info(in, std::string("10.0.0.5"));
  const auto without = build_access_info(in, std::string("10.0.0.5"), false);
  EXPECT_EQ(without.primary_url, "http://10.0.0.5:8080/dashboard/login");
  EXPECT_EQ(without.note, with.note);
  EXPECT_EQ(without.lan_accessible, with.lan_accessible);
  for (const auto& u : without.urls) EXPECT_EQ(u.find("api_key"), std::string::npos) << u;
  EXPECT_EQ(access_response_to_json(without).rfind(
                R"({"primary_url":"http://10.0.0.5:8080/dashboard/login","urls":[)", 0),
            0u);
}

TEST(AccessInfo, LanSourceCanBeInjected) {
  set_lan_address_source([] { return std::optional<std::string>("172.16.4.4"); });
  const auto r = build_access_info("0.0.0.0", 8080, std::nullopt, std::nullopt);
  set_lan_address_source({});
  EXPECT_EQ(r.primary_url, "http://172.16.4.4:8080/dashboard/login");
  EXPECT_FALSE(probe_lan_address("not an address").has_value());
}

TEST(Pairing, WindowLinkAndConsumption) {
  runtime::SharedState s;
  const std::uint64_t t0 = 1'700'000'000'000;
  auto waiting = build_pairing_status(s.config, s.pairing, t0);
  EXPECT_EQ(
      pairing_info_to_json(waiting),
      R"({"runtime_id":"ZQ-UNKNOWN","relay_url":null,"pairing_url_base":"ostrel://pair","pairing_url":null,)"
      R"("token":null,"expires_at_unix_ms":null,"expires_in_seconds":null,"state":"waiting","note":"Relay URL )"
      R"(is not configured. Pair Android will embed the current dashboard URL for local/private-network pairing only."})");

  const auto first = open_pairing_session(s, t0);
  ASSERT_TRUE(first.token);
  EXPECT_EQ(first.token->size(), 71u);
  EXPECT_EQ(first.token->rfind("zqpair_", 0), 0u);
  EXPECT_EQ(first.pairing_url, "ostrel://pair?runtime_id=ZQ-UNKNOWN&token=" + *first.token);
  EXPECT_EQ(first.expires_in_seconds, 600u);
  const auto again = open_pairing_session(s, t0 + 1'500);
  EXPECT_EQ(again.token, first.token);
  EXPECT_EQ(again.expires_at_unix_ms, first.expires_at_unix_ms);
  EXPECT_EQ(again.expires_in_seconds, 598u);

  // Expired at exactly the end of the window: waiting, stored unchanged, then a new token.
  const std::uint64_t end = t0 + pairing_window_ms;
  EXPECT_EQ(build_pairing_status(s.config, s.pairing, end).state, "waiting");
  EXPECT_FALSE(consume_pairing_token(s.pairing, *first.token, end));
  const auto renewed = open_pairing_session(s, end);
  EXPECT_NE(renewed.token, first.token);

  EXPECT_FALSE(consume_pairing_token(s.pairing, *first.token, end + 1));
  EXPECT_TRUE(consume_pairing_token(s.pairing, *renewed.token, end + 1));
  EXPECT_FALSE(s.pairing.active);
  EXPECT_FALSE(s.pairing.token);
  EXPECT_EQ(s.pairing.expires_at_unix_ms, end + pairing_window_ms);
  EXPECT_FALSE(consume_pairing_token(s.pairing, *renewed.token, end + 2));
}

TEST(Pairing, BasesRelaysAndAppLinks) {
  runtime::SharedState s;
  s.config.remote_pairing_url_base = " ostrel://pair?v=2 ";
  s.config.remote_relay_url = "https://relay.example/a b";
  s.config.remote_runtime_id = "ZQ 1";
  auto info = open_pairing_session(s, 1000);
  EXPECT_EQ(info.pairing_url, "ostrel://pair?v=2&runtime_id=ZQ%201&token=" + *info.token +
                                  "&relay=https%3A%2F%2Frelay.example%2Fa%20b");
  s.config.remote_pairing_url_base = "ostrel://pair?";
  s.config.remote_relay_url = "   ";
  info = build_pairing_status(s.config, s.pairing, 1000);
  EXPECT_EQ(info.pairing_url->rfind("ostrel://pair?runtime_id=ZQ%201&token=", 0), 0u);
  EXPECT_FALSE(info.relay_url);

  EXPECT_EQ(append_relay_param(" ostrel://pair?relay=x ", "http://h/dashboard"), "ostrel://pair?relay=x");
  EXPECT_EQ(append_relay_param("ostrel://pair?a=1&", "http://h"), "ostrel://pair?a=1&relay=http%3A%2F%2Fh");
  EXPECT_EQ(append_relay_param("https://p.example/x", "http://h"),
            "https://p.example/x?browser_fallback_url=http%3A%2F%2Fh");
}

TEST(DashboardSession, CookieAndQueryParameters) {
  EXPECT_EQ(dashboard_cookie("a+b/c", false),
            "zq_dashboard_key=a%2Bb%2Fc; Path=/; Max-Age=2592000; SameSite=Strict; HttpOnly");
  EXPECT_EQ(dashboard_cookie("k", true),
            "zq_dashboard_key=k; Path=/; Max-Age=2592000; SameSite=Strict; HttpOnly; Secure");

  EXPECT_EQ(query_param("a=1&api_key=x%3Dy&api_key=z", "api_key"), "x=y");
  EXPECT_EQ(query_param("api_key", "api_key"), "");
  EXPECT_EQ(query_param("api_key=%ff&api_key=ok", "api_key"), "ok");
  EXPECT_EQ(query_param("api_key=a+b=c", "api_key"), "a+b=c");
  EXPECT_EQ(query_param("api%5Fkey=x", "api_key"), std::nullopt);
  const std::string csp = make_dashboard_assets(config::Config{}, matterport_origins_from(config::Config{}))
                              .content_security_policy;
  EXPECT_EQ(csp.rfind("default-src 'self'; img-src 'self' data: ", 0), 0u);
  EXPECT_TRUE(csp.ends_with("base-uri 'none'; frame-ancestors 'none'"));
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(LogTail, PicksTheNewestRunLogAndSelectsFromTheEnd) {
  ostrel::test::TempDir tmp;
  const auto dir = tmp.path();
  using namespace std::chrono_literals;
  const auto base = std::filesystem::file_time_type::clock::now() - 1h;
  const std::pair<const char*, int> files[] = {{"runtime.log", 1},
                                               {"runtime_20260101_000000.log", 2},
                                               {"runtime-20260101.log", 9},
                                               {"runtime_x.txt", 9}};
  for (auto [name, age] : files) {
    write_file(dir / name, std::string(name) + "\n");
    std::filesystem::last_write_time(dir / name, base + std::chrono::minutes(age));
  }
  std::filesystem::create_directory(dir / "runtime_dir.log");
  std::filesystem::last_write_time(dir / "runtime_dir.log", base + 30min);
  EXPECT_EQ(newest_log_file(dir), dir / "runtime_20260101_000000.log");

  write_file(dir / "runtime_20260101_000000.log",
             "{\"level\":\"INFO\",\"msg\":\"a\"}\r\n{\"level\":\"ERROR\",\"msg\":\"b\"}\r\nwarning: c\n"
             "{\"level\":\"WARN\",\"msg\":\"d\"}\npartial");
  std::filesystem::last_write_time(dir / "runtime_20260101_000000.log", base + 5min);
  const auto all = read_log_tail(dir, LogQuery{});
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], "{\"level\":\"INFO\",\"msg\":\"a\"}");
  EXPECT_EQ(all[4], "partial");
  EXPECT_EQ(read_log_tail(dir, LogQuery{2, "WaRn"}),
            (std::vector<std::string>{"warning: c", "{\"level\":\"WARN\",\"msg\":\"d\"}"}));
  EXPECT_EQ(read_log_tail(dir, LogQuery{1, "error"}),
            std::vector<std::string>{"{\"level\":\"ERROR\",\"msg\":\"b\"}"});
  EXPECT_TRUE(read_log_tail(dir, LogQuery{0, std::nullopt}).empty());
  EXPECT_EQ(read_log_tail(dir, LogQuery{100, ""}).size(), 5u);

  write_file(dir / "runtime_20260101_000000.log", "ok\n\xff\xfe\n");
  EXPECT_TRUE(read_log_tail(dir, LogQuery{}).empty());
  EXPECT_TRUE(read_log_tail(dir / "missing", LogQuery{}).empty());
}

TEST(LogTail, Query) {
  EXPECT_EQ(parse_log_query("")->lines, 100u);
  auto q = parse_log_query("lines=5&level=ERROR&other=1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->lines, 5u);
  EXPECT_EQ(q->level, "ERROR");
  for (const char* bad : {"lines=abc", "lines=", "lines=-1", "lines=1&lines=2", "level=a&level=b"})
    EXPECT_FALSE(parse_log_query(bad)) << bad;
}

TEST(ClientLog, CleaningLevelsAndLine) {
  EXPECT_EQ(sanitize_log_text("a\tb\nc\rd\x01\x7f", 10), "a\tb\nc d  ");
  EXPECT_EQ(sanitize_log_text("h\xC3\xA9llo", 3), "h\xC3\xA9l...");
  EXPECT_EQ(sanitize_log_text("\xC2\x85x", 5), " x");  // U+0085 is a control character
  EXPECT_EQ(sanitize_log_text("abc", 3), "abc");
  EXPECT_EQ(client_log_level(" WARNING "), log::Level::Info);  // trimmed by the caller, not here
  EXPECT_EQ(client_log_level("Warning"), log::Level::Warn);
  EXPECT_EQ(client_log_level("ERROR"), log::Level::Error);
  EXPECT_EQ(client_log_level("verbose"), log::Level::Info);

  auto r = client_log_record(nlohmann::json::parse(
      R"({"level":" error ","source":"  ui ","message":"line1\nline2\r","details":{"k":[1,2]},"sequence":7,"timestamp_ms":12.5,"user_agent":"UA","extra":1})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->level, log::Level::Error);
  EXPECT_EQ(r->line,
            "web_ui_log seq=7 ts_ms=12.500 source=ui context= message=line1\nline2 details={\"k\":[1,2]} "
            "url= ua=UA");
  EXPECT_EQ(client_log_record(nlohmann::json::object())->line,
            "web_ui_log seq=0 ts_ms=0.000 source= context= message= details= url= ua=");
  EXPECT_EQ(
      client_log_record(nlohmann::json::parse(R"({"message":")" + std::string(1300, 'x') + R"("})"))
          ->line.size(),
      std::string("web_ui_log seq=0 ts_ms=0.000 source= context= message= details= url= ua=").size() + 1203);
  for (const char* bad : {R"({"sequence":-1})", R"({"sequence":1.5})", R"({"message":3})", R"([1])"})
    EXPECT_FALSE(client_log_record(nlohmann::json::parse(bad))) << bad;
}

}  // namespace
}  // namespace ostrel::api
