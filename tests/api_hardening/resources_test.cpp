// What a careless or hostile client could take or learn: files through links out of the
// bundle folder, huge refused values quoted back, huge log tails, floods of client log
// records, password guessing, and connections past the descriptor limit.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "api/http/rate_limit.h"
#include "api/http/server.h"
#include "api/http/static_files.h"
#include "api/system/logs.h"
#include "api/system/setup.h"
#include "config/config.h"
#include "config/data_folder.h"
#include "fakes/file_server.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/confined_file.h"
#include "platform/fs.h"
#include "scenes/splat_assets.h"
#include "support.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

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
  fs::create_symlink("js/app.js", bundle / "inside.js");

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
  // No link below the folder is followed, not even one that stays inside.
  EXPECT_EQ(status_of(get("/matterport-bundle/inside.js")), 404);
  const std::string plain = get("/matterport-bundle/js/app.js");
  EXPECT_EQ(status_of(plain), 200) << plain;
  EXPECT_NE(plain.find("content-type: text/javascript"), std::string::npos) << plain;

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

// A file and a folder of the bundle are swapped with links out of it while they are served:
// the file opened is the file checked, so nothing outside is ever sent.
TEST(BundleFolder, ALinkSwappedInWhileServingNeverLeadsOutside) {
  test::TempDir tmp;
  const fs::path bundle = tmp / "bundle";
  write_file(bundle / "swap.html", "inside");
  write_file(bundle / "dir" / "page.html", "inside");
  write_file(tmp / "data" / "config.json", "secret-key");
  write_file(tmp / "data" / "page.html", "secret-key");
  std::vector<Route> routes = {
      {"GET", "/matterport-bundle/{*rest}", static_folder_handler(bundle), RouteAccess::Root}};
  const auto port = start_server(
      std::make_shared<const Router>(context_for(state_with_key("k")), std::move(routes), AccessSettings{}));

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop) {
      // Each name is replaced whole by a rename, as a hostile process on the machine would.
      fs::create_symlink(tmp / "data" / "config.json", bundle / "swap.link", ec);
      fs::rename(bundle / "swap.link", bundle / "swap.html", ec);
      write_file(bundle / "swap.new", "inside");
      fs::rename(bundle / "swap.new", bundle / "swap.html", ec);
      fs::remove_all(bundle / "dir.old", ec);
      fs::rename(bundle / "dir", bundle / "dir.old", ec);
      fs::create_directory_symlink(tmp / "data", bundle / "dir", ec);
      fs::remove(bundle / "dir", ec);
      fs::rename(bundle / "dir.old", bundle / "dir", ec);
      ++swaps;
    }
  });
  int served = 0;
  for (int round = 0; round < 30; ++round) {
    std::string batch;
    for (int i = 0; i < 50; ++i)
      batch += fmt::format("GET /matterport-bundle/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n",
                           i % 2 ? "swap.html" : "dir/page.html", i == 49 ? "Connection: close\r\n" : "");
    const std::string raw = send_raw(port, batch);
    EXPECT_EQ(raw.find("secret"), std::string::npos) << raw.substr(0, 400);
    for (auto at = raw.find("HTTP/1.1 200"); at != std::string::npos; at = raw.find("HTTP/1.1 200", at + 1))
      ++served;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(served, 0);
  EXPECT_GT(swaps.load(), 0);

  // The walk one folder at a time (for kernels without openat2) refuses links the same way.
  using platform::ConfinedWalk;
  fs::create_directory_symlink(tmp / "data", bundle / "out");
  for (const ConfinedWalk walk : {ConfinedWalk::Best, ConfinedWalk::PerComponent}) {
    SCOPED_TRACE(walk == ConfinedWalk::Best ? "best" : "per component");
    // A link as a folder on the way: refused (ELOOP) or not a folder (ENOTDIR), never opened.
    EXPECT_FALSE(platform::open_beneath(bundle, "out/config.json", walk));
    EXPECT_EQ(platform::open_beneath(bundle, "out", walk).error(), platform::ConfinedOpenError::Refused);
    EXPECT_EQ(platform::open_beneath(bundle, "missing.html", walk).error(),
              platform::ConfinedOpenError::NotFound);
    auto page = platform::open_beneath(bundle, "dir/page.html", walk);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->kind(), platform::ConfinedFile::Kind::Regular);
    std::array<char, 16> text{};
    EXPECT_EQ(page->read_at(2, text.data(), text.size()).value_or(0), 4u);
    EXPECT_EQ(std::string(text.data(), 4), "side");
    EXPECT_EQ(platform::open_beneath(bundle, "dir", walk)->kind(), platform::ConfinedFile::Kind::Directory);
  }
}

// What the program keeps of the room's media and downloads is its owner's alone: every folder it
// creates is 0700, media copies, thumbnails and downloaded splat assets 0600.
TEST(FileModes, FoldersAndMediaFilesAreOwnerOnly) {
  test::TempDir tmp;
  const auto mode_of = [](const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
  };
  const auto paths = config::DataPaths::from_data_dir(tmp / "data");
  ASSERT_TRUE(config::prepare_data_folder(paths));
  for (const auto& entry : fs::recursive_directory_iterator(tmp / "data")) {
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << entry.path();
    }
  }
  // A folder created with missing parents: every one of them.
  ASSERT_TRUE(platform::create_owner_only_directories(tmp / "a" / "b" / "c"));
  for (const fs::path& p : {tmp / "a", tmp / "a" / "b", tmp / "a" / "b" / "c"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }

  // A picture ingested: its copy and its thumbnail.
  test::write_jpeg(tmp / "room.jpg", 64, 32);
  auto item = media_pipeline::ingest_media_file(tmp / "room.jpg", paths.media_dir, paths.thumbnails_dir,
                                                std::nullopt, std::nullopt, true);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(mode_of(item->local_path), 0600u);
  ASSERT_TRUE(item->thumbnail_path);
  EXPECT_EQ(mode_of(*item->thumbnail_path), 0600u);

  // A splat asset downloaded into a cache folder that did not exist yet.
  test::FileServer server;
  server.serve("/scene.ply", "ply data");
  scenes::SplatNetwork net;
  net.client_base.resolve_overrides = {fmt::format("splats.test:{}:127.0.0.1", server.port())};
  const fs::path cache = tmp / "data" / "splats" / "new";
  auto fetched = scenes::download_splat_asset(
      net, fmt::format("http://splats.test:{}/scene.ply", server.port()), cache / "scene.ply");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(mode_of(*fetched), 0600u);

  // A name already taken is never written through.
  fs::create_symlink(tmp / "room.jpg", tmp / "taken");
  EXPECT_EQ(platform::create_owner_only_file(tmp / "taken"), nullptr);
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

  // An IPv6 host owns its whole /64: a fresh address for each attempt is still the same peer.
  const auto ip6 = [](int n) { return boost::asio::ip::make_address(fmt::format("2001:db8:1:2::{:x}", n)); };
  FailureBackoff v6(5, 30s);
  for (int i = 0; i < 6; ++i) v6.record_failure(ip6(i + 1), t0);
  EXPECT_TRUE(v6.wait_left(ip6(1000), t0));
  EXPECT_FALSE(v6.wait_left(boost::asio::ip::make_address("2001:db8:1:3::1"), t0));  // another /64
  PeerRateLimit v6_rate(50);
  int v6_allowed = 0;
  for (int i = 0; i < 80; ++i) v6_allowed += v6_rate.allow(ip6(i + 1), t0) ? 1 : 0;
  EXPECT_EQ(v6_allowed, 50);
  EXPECT_EQ(peer_limit_key(boost::asio::ip::make_address("::ffff:10.0.0.2")), a);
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
