// What a careless or hostile client could take or learn: files through links out of the
// bundle folder, huge refused values quoted back, huge log tails, floods of client log
// records, password guessing, and connections past the descriptor limit.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "api/logs.h"
#include "api/rate_limit.h"
#include "api/server.h"
#include "api/setup.h"
#include "api/static_files.h"
#include "config/config.h"
#include "support.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;
using namespace hardening;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(BundleFolder, LinksOutOfTheFolderAreNotServed) {
  test::TempDir tmp;
  const fs::path bundle = tmp / "bundle";
  write_file(bundle / "showcase.html", "<html>show</html>");
  write_file(bundle / "js" / "app.js", "app");
  write_file(tmp / "data" / "config.json", R"({"api_key":"secret"})");
  fs::create_directory_symlink(tmp / "data", bundle / "data");
  fs::create_symlink("../data/config.json", bundle / "config.json");
  fs::create_symlink("js/app.js", bundle / "inside.js");  // a link that stays inside is fine

  std::vector<Route> routes = {
      {"GET", "/matterport-bundle/{*rest}", static_folder_handler(bundle), RouteAccess::Root}};
  const auto port = start_server(
      std::make_shared<const Router>(context_for(state_with_key("k")), std::move(routes), AccessSettings{}));
  auto get = [&](const std::string& path) {
    return send_raw(port,
                    fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path));
  };
  EXPECT_EQ(status_of(get("/matterport-bundle/showcase.html")), 200);
  for (const char* path : {"/matterport-bundle/config.json", "/matterport-bundle/data/config.json"}) {
    const std::string raw = get(path);
    EXPECT_EQ(status_of(raw), 404) << path;
    EXPECT_EQ(raw.find("secret"), std::string::npos) << path;
  }
  const std::string inside = get("/matterport-bundle/inside.js");
  EXPECT_EQ(status_of(inside), 200) << inside;
  EXPECT_NE(inside.find("content-type: text/javascript"), std::string::npos) << inside;

  // A bundle folder that is itself reached through a link is still served.
  fs::create_directory_symlink(bundle, tmp / "linked-bundle");
  std::vector<Route> linked = {
      {"GET", "/matterport-bundle/{*rest}", static_folder_handler(tmp / "linked-bundle"), RouteAccess::Root}};
  const auto port2 = start_server(
      std::make_shared<const Router>(context_for(state_with_key("k")), std::move(linked), AccessSettings{}));
  EXPECT_EQ(status_of(send_raw(port2,
                               "GET /matterport-bundle/showcase.html HTTP/1.1\r\nHost: a\r\nConnection: "
                               "close\r\n\r\n")),
            200);
}

TEST(ErrorTexts, RefusedValuesAreCutAt200Characters) {
  const std::string huge(1'900'000, 'x');
  auto wrong_type = config::parse_config_text(R"({"rest_port":")" + huge + R"("})");
  ASSERT_FALSE(wrong_type);
  EXPECT_LT(wrong_type.error().size(), 400u);
  EXPECT_NE(wrong_type.error().find("invalid type: string \"" + std::string(200, 'x') + "\xE2\x80\xA6\""),
            std::string::npos)
      << wrong_type.error().substr(0, 300);
  auto variant = config::parse_config_text(R"({"mode":")" + huge + R"("})");
  ASSERT_FALSE(variant);
  EXPECT_LT(variant.error().size(), 500u);
  // Characters, not bytes: a cut never splits a UTF-8 sequence, and short values stay whole.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(json::text::cut_value(wide), wide.substr(0, 400) + "\xE2\x80\xA6");
  EXPECT_EQ(json::text::cut_value(std::string(200, 'a')), std::string(200, 'a'));
}

// The backward block reader gives what splitting the whole text gives.
TEST(LogTail, ReadsFromTheEndAndCapsTheLines) {
  test::TempDir tmp;
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::string text;
    const int lines = static_cast<int>(rng() % 3000);
    for (int i = 0; i < lines; ++i) {
      const bool warn = rng() % 4 == 0;
      text += fmt::format("{} line {} {}", warn ? "WARN" : "INFO", i, std::string(rng() % 200, 'z'));
      text += (rng() % 5 == 0) ? "\r\n" : (rng() % 7 == 0 ? "\n\n" : "\n");
    }
    if (rng() % 2) text += "unterminated";
    write_file(tmp / "runtime.log", text);
    std::vector<std::string_view> all = split_log_lines(text);
    for (std::uint64_t want : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{50}, std::uint64_t{5000}}) {
      for (std::optional<std::string> level :
           {std::optional<std::string>(), std::optional<std::string>("warn")}) {
        filter_log_lines select(all, level, want);
        std::vector<std::string> expected;
        while (auto l = select.next()) expected.push_back(*l);
        std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(read_log_tail(tmp.path(), LogQuery{want, level}), expected) << round << " " << want;
      }
    }
  }
  // A request for every line there could be gets the last max_log_tail_lines.
  std::string big;
  for (int i = 0; i < 25'000; ++i) big += fmt::format("line {}\n", i);
  write_file(tmp / "runtime.log", big);
  const auto tail = read_log_tail(tmp.path(), LogQuery{UINT64_MAX, std::nullopt});
  ASSERT_EQ(tail.size(), max_log_tail_lines);
  EXPECT_EQ(tail.front(), "line 15000");
  EXPECT_EQ(tail.back(), "line 24999");
}

TEST(PeerLimits, RateAndBackoff) {
  const auto a = boost::asio::ip::make_address("10.0.0.2");
  const auto b = boost::asio::ip::make_address("10.0.0.3");
  const auto t0 = Clock::now();
  PeerRateLimit rate(50);
  int allowed = 0;
  for (int i = 0; i < 80; ++i) allowed += rate.allow(a, t0 + std::chrono::milliseconds(i)) ? 1 : 0;
  EXPECT_EQ(allowed, 50);
  EXPECT_TRUE(rate.allow(b, t0));           // another peer has its own budget
  EXPECT_TRUE(rate.allow(a, t0 + 1001ms));  // the next second
  FailureBackoff backoff(5, 30s);
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(backoff.wait_left(a, t0));  // five failures go free
    backoff.record_failure(a, t0);
  }
  // After the fifth failure the next attempt waits, twice as long after each failure.
  std::vector<long> waits;
  auto now = t0;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(static_cast<long>(backoff.wait_left(a, now).value_or(0s).count()));
    now += std::chrono::seconds(waits.back());
    EXPECT_FALSE(backoff.wait_left(a, now));
    backoff.record_failure(a, now);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  EXPECT_FALSE(backoff.wait_left(b, t0));
  backoff.record_success(a);
  for (int i = 0; i < 4; ++i) backoff.record_failure(a, now);
  EXPECT_FALSE(backoff.wait_left(a, now));  // the count started afresh
}

std::shared_ptr<const Router> limits_router(runtime::SharedStateHandle state) {
  std::vector<Route> routes = {
      {"POST", "/api/v1/setup/unlock", unlock_setup},
      {"POST", "/api/v1/logs/client", record_client_log},
  };
  AccessSettings access;
  access.api_key = "k";
  return std::make_shared<const Router>(context_for(std::move(state)), std::move(routes), std::move(access));
}

std::string post(const std::string& path, const std::string& body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      path, body.size(), body);
}

TEST(PeerLimits, UnlockGuessingAndClientLogFloodsAreSlowedDown) {
  auto state = state_with_key("k");
  state.with_write(
      [](runtime::SharedState& s) { s.config.setup_password_hash = config::hash_setup_password("right"); });
  const auto port = start_server(limits_router(state));

  // Many wrong passwords on one connection: five are checked, then the peer must wait.
  std::string guesses;
  for (int i = 0; i < 8; ++i) guesses += post("/api/v1/setup/unlock", R"({"password":"wrong"})");
  guesses += post("/api/v1/setup/unlock", R"({"password":"right"})");
  const std::string raw = send_raw(port, guesses + "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::vector<int> statuses;
  for (auto pos = raw.find("HTTP/1.1 "); pos != std::string::npos; pos = raw.find("HTTP/1.1 ", pos + 1))
    statuses.push_back(std::stoi(raw.substr(pos + 9, 3)));
  ASSERT_GE(statuses.size(), 9u) << raw;
  EXPECT_EQ(std::vector<int>(statuses.begin(), statuses.begin() + 5), std::vector<int>(5, 401));
  EXPECT_EQ(std::vector<int>(statuses.begin() + 5, statuses.begin() + 9), std::vector<int>(4, 429));
  EXPECT_NE(raw.find("retry-after: "), std::string::npos);

  // 80 client records at once: 50 are written, the rest are told to slow down.
  std::string records;
  for (int i = 0; i < 80; ++i) records += post("/api/v1/logs/client", R"({"message":"hello"})");
  const auto started = std::chrono::steady_clock::now();
  const std::string logged =
      send_raw(port, records + "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  int ok = 0, limited = 0;
  for (auto pos = logged.find("HTTP/1.1 "); pos != std::string::npos;
       pos = logged.find("HTTP/1.1 ", pos + 1)) {
    const int s = std::stoi(logged.substr(pos + 9, 3));
    ok += s == 200;
    limited += s == 429;
  }
  // 50 a second (a loaded machine may spread the 80 over more than one second).
  EXPECT_LE(ok, 50 * (seconds.count() + 1));
  EXPECT_GE(ok, 1);
  EXPECT_GE(limited, 1);
  EXPECT_EQ(ok + limited, 80);
}

TEST(Connections, CapLeavesADescriptorReserve) {
  EXPECT_EQ(connection_cap(1024), 1024u - descriptor_reserve);
  EXPECT_EQ(connection_cap(256), 128u);
  EXPECT_EQ(connection_cap(0), max_connections);
  EXPECT_EQ(connection_cap(1'048'576), max_connections);
}

}  // namespace
}  // namespace ostrel::api
