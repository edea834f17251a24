// Outside fetches that a caller of the API can aim: an address naming this machine or its link
// is refused before anything connects, on every hop, and says nothing about what listens there;
// the room's private network stays reachable.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/write.hpp>

#include "api/http/server.h"
#include "api/http/static_files.h"
#include "api/splats/splats.h"
#include "scenes/splat_assets.h"
#include "support.h"
#include "support/netns.h"
#include "support/raw_exchange.h"
#include "support/temp_dir.h"
#include "util/http_client.h"

namespace ostrel::api {
namespace {

using namespace hardening;
namespace fs = std::filesystem;

void write_text_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A small asset server: /scene.ply, and /hop, which redirects to `hop_target`.
struct AssetServer {
  std::shared_ptr<std::string> hop_target = std::make_shared<std::string>();
  std::shared_ptr<int> hits = std::make_shared<int>(0);
  std::uint16_t port = 0;

  explicit AssetServer(const std::string& bind = "127.0.0.1") {
    auto hits_ = hits;
    auto target = hop_target;
    std::vector<Route> routes = {
        {"GET", "/scene.ply", immediate([hits_](ApiRequest&) -> HandlerResult {
           ++*hits_;
           return Response::text(200, "ply data");
         }),
         RouteAccess::Root},
        {"GET", "/hop", immediate([target](ApiRequest&) -> HandlerResult {
           Response r = Response::text(302, "");
           r.headers.add("location", *target);
           return Reply(std::move(r));
         }),
         RouteAccess::Root},
    };
    port = start_server(
        std::make_shared<const Router>(context_for(state_with_key("k")), std::move(routes), AccessSettings{}),
        bind);
  }
};

TEST(OutsideFetches, AddressesOfThisMachineAndItsLinkAreRefusedAlike) {
  test::TempDir tmp;
  AssetServer listening;
  scenes::SplatNetwork net;  // no test overrides: every loopback address is this machine
  std::vector<std::string> texts;
  for (const std::string& address :
       {fmt::format("http://127.0.0.1:{}/scene.ply", listening.port),
        std::string("http://127.0.0.1:9/scene.ply"), fmt::format("http://[::1]:{}/scene.ply", listening.port),
        std::string("http://127.9.8.7:1/x.ply"), std::string("http://0.0.0.0:80/x.ply"),
        std::string("http://169.254.169.254/latest/meta-data/x.ply"), std::string("http://[fe80::1]/x.ply"),
        std::string("http://[::ffff:127.0.0.1]:80/x.ply"),
        fmt::format("http://localhost:{}/scene.ply", listening.port)}) {
    SCOPED_TRACE(address);
    auto fetched = scenes::download_splat_asset(net, address, tmp / "cache" / "x.ply");
    ASSERT_FALSE(fetched);
    texts.push_back(fetched.error().message);
  }
  for (const auto& text : texts) EXPECT_EQ(text, texts.front());
  EXPECT_EQ(texts.front(),
            fmt::format("Could not download splat asset: {}", util::local_destination_refused));
  EXPECT_EQ(*listening.hits, 0);

  // Through the route, as a caller aims it.
  auto state = state_with_key("k");
  state.with_write(
      [&](runtime::SharedState& s) { s.paths = config::DataPaths::from_data_dir(tmp / "data"); });
  auto context = context_for(state);
  context.http = std::make_shared<const util::HttpClient>(util::HttpClientOptions{});
  std::vector<Route> routes = {{"POST", "/api/v1/splats/load", load_splat}};
  AccessSettings access;
  access.api_key = "k";
  const auto port =
      start_server(std::make_shared<const Router>(context, std::move(routes), std::move(access)));
  const std::string body = fmt::format(R"({{"url":"http://127.0.0.1:{}/scene.ply"}})", listening.port);
  const std::string raw = send_raw(
      port,
      fmt::format("POST /api/v1/splats/load HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                  body.size(), body));
  EXPECT_EQ(status_of(raw), 400) << raw;
  EXPECT_NE(raw.find(std::string(util::local_destination_refused)), std::string::npos) << raw;
  EXPECT_EQ(*listening.hits, 0);
}

TEST(OutsideFetches, EveryRedirectHopIsCheckedAndTestOverridesCountAsOutside) {
  test::TempDir tmp;
  AssetServer outside;       // reached as "assets.test", a test override
  AssetServer local("::1");  // this machine's own service, on the IPv6 loopback
  scenes::SplatNetwork net;
  net.client_base.resolve_overrides = {fmt::format("assets.test:{}:127.0.0.1", outside.port)};
  const std::string base = fmt::format("http://assets.test:{}", outside.port);
  auto direct = scenes::download_splat_asset(net, base + "/scene.ply", tmp / "a.ply");
  ASSERT_TRUE(direct) << direct.error().message;

  *outside.hop_target = fmt::format("http://[::1]:{}/scene.ply", local.port);
  auto hopped = scenes::download_splat_asset(net, base + "/hop", tmp / "b.ply");
  ASSERT_FALSE(hopped);
  EXPECT_EQ(hopped.error().message,
            fmt::format("Could not download splat asset: {}", util::local_destination_refused));
  EXPECT_EQ(*local.hits, 0);
  *outside.hop_target = base + "/scene.ply";  // a hop that stays outside is followed
  EXPECT_TRUE(scenes::download_splat_asset(net, base + "/hop", tmp / "c.ply"));
}

// A media server on the room's network (a private address, not this machine's loopback) is a
// normal source.
TEST(OutsideFetches, PrivateNetworksStayReachable) {
  auto ns = test::NetNamespace::create();
  if (!ns) GTEST_SKIP() << ns.error();
  test::TempDir tmp;
  AssetServer room("0.0.0.0");
  scenes::SplatNetwork net;
  auto fetched = scenes::download_splat_asset(
      net, fmt::format("http://{}:{}/scene.ply", ns->host_address(), room.port), tmp / "x.ply");
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*room.hits, 1);
}

}  // namespace
}  // namespace ostrel::api

namespace ostrel::api {
namespace {

// A server that takes connections and never answers.
struct SilentServer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<boost::asio::ip::tcp::socket> held;
  std::atomic<bool> stopping{false};
  std::thread thread;
  SilentServer() {
    thread = std::thread([this] {
      while (!stopping) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io);
        acceptor.accept(s, ec);
        if (ec || stopping) return;
        std::lock_guard guard(lock);
        held.push_back(std::move(s));
        changed.notify_all();
      }
    });
  }
  ~SilentServer() {
    // Wake the accept with a connection of our own; the held connections close with us.
    stopping = true;
    boost::asio::io_context wake_io;
    boost::asio::ip::tcp::socket wake(wake_io);
    boost::system::error_code ec;
    wake.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  bool wait_for(std::size_t connections, std::chrono::seconds timeout) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, [&] { return held.size() >= connections; });
  }
};

// The set-up of the stalled-download cases: a data folder, the silent server reached as
// "silent.test", and a context whose outside fetches go there.
struct SilentFetches {
  test::TempDir tmp;
  SilentServer silent;
  runtime::SharedStateHandle state = state_with_key("k");
  util::HttpClientOptions options;
  ApiContext context = context_for(state);
  SilentFetches() {
    state.with_write(
        [&](runtime::SharedState& s) { s.paths = config::DataPaths::from_data_dir(tmp / "data"); });
    options.resolve_overrides = {fmt::format("silent.test:{}:127.0.0.1", silent.port())};
    context.http = std::make_shared<const util::HttpClient>(options);
  }
  // Sends a splat load of `file` on the silent server over `socket`, not waiting for the answer.
  void post_splat_load(boost::asio::ip::tcp::socket& socket, std::uint16_t port, std::string_view file) {
    const std::string body = fmt::format(R"({{"url":"http://silent.test:{}/{}"}})", silent.port(), file);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(fmt::format(
                                   "POST /api/v1/splats/load HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                   "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                   body.size(), body)));
  }
};

// A server on a thread of the test's own, stopped through ServeOptions::stop.
struct StoppableServer {
  std::stop_source stop;
  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::uint16_t port = 0;
  std::thread thread;
  explicit StoppableServer(std::shared_ptr<const Router> router) {
    std::promise<std::uint16_t> bound;
    auto bound_port = bound.get_future();
    thread = std::thread([this, router = std::move(router), bound = std::move(bound)]() mutable {
      ServeOptions options;
      bool set = false;  // one call per listener; the first port serves
      options.on_bound = [&](std::string_view, std::uint16_t p) {
        if (!std::exchange(set, true)) bound.set_value(p);
      };
      options.stop = stop.get_token();
      run_api_server(router, "127.0.0.1", 0, std::move(options));
      ended.set_value();
    });
    port = bound_port.get();
  }
  ~StoppableServer() {
    stop.request_stop();
    if (thread.joinable()) thread.join();
  }
};

// Downloads from a server that never answers take the transfer pool, never the threads that
// open bundle files and read the log; and a download that receives nothing ends by itself.
TEST(OutsideFetches, StalledDownloadsLeaveFileRoutesAnswering) {
  SilentFetches f;
  write_text_file(f.tmp / "bundle" / "showcase.html", "<html>show</html>");
  std::vector<Route> routes = {
      {"POST", "/api/v1/splats/load", load_splat},
      {"GET", "/matterport-bundle/{*rest}", static_folder_handler(f.tmp / "bundle"), RouteAccess::Root}};
  AccessSettings access;
  access.api_key = "k";
  // Stopped and joined before the test ends, which cancels the loads still waiting: a server
  // left running would still be at work when the program exits.
  StoppableServer server(std::make_shared<const Router>(f.context, std::move(routes), std::move(access)));
  const auto port = server.port;

  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> loads;
  for (int i = 0; i < 6; ++i) f.post_splat_load(loads.emplace_back(io), port, fmt::format("scene-{}.ply", i));
  ASSERT_TRUE(f.silent.wait_for(4, std::chrono::seconds(30)));  // every transfer thread is waiting
  const std::string page = send_raw(
      port, "GET /matterport-bundle/showcase.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      std::chrono::seconds(5));
  EXPECT_EQ(status_of(page), 200) << page;

  scenes::SplatNetwork net;
  net.client_base.resolve_overrides = f.options.resolve_overrides;
  net.stall_timeout = std::chrono::seconds(1);
  auto stalled = scenes::download_splat_asset(
      net, fmt::format("http://silent.test:{}/x.ply", f.silent.port()), f.tmp / "x.ply");
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().message.starts_with("Could not download splat asset: "))
      << stalled.error().message;
}

// True when the peer closes `socket` within `limit` (what it still sends is read away).
bool peer_closes(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  auto& io = static_cast<boost::asio::io_context&>(socket.get_executor().context());
  io.restart();
  (void)test::exchange_on(io, socket, "", limit);
  return io.stopped();  // out of work: the read ended, not the time
}

// A stop of the server while a download receives nothing: the download is cancelled instead of
// waiting out its 30 s stall time-out, the server's threads end, and both the caller's and the
// outside connection are closed, not left behind.
TEST(OutsideFetches, AStopCancelsAStalledDownloadAndEndsTheServer) {
  SilentFetches f;
  std::vector<Route> routes = {{"POST", "/api/v1/splats/load", load_splat}};
  AccessSettings access;
  access.api_key = "k";
  auto server = std::make_unique<StoppableServer>(
      std::make_shared<const Router>(f.context, std::move(routes), std::move(access)));

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket load(io);
  f.post_splat_load(load, server->port, "scene.ply");
  ASSERT_TRUE(f.silent.wait_for(1, std::chrono::seconds(30)));  // the download is in flight

  const auto asked = std::chrono::steady_clock::now();
  server->stop.request_stop();
  // Well inside the stall time-out: only a cancelled transfer ends this soon.
  ASSERT_EQ(server->done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  server->thread.join();
  ::testing::Test::RecordProperty("stop_ms",
                                  static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::steady_clock::now() - asked)
                                                       .count()));
  EXPECT_TRUE(peer_closes(load, std::chrono::seconds(5)));
  std::lock_guard guard(f.silent.lock);
  EXPECT_TRUE(peer_closes(f.silent.held.at(0), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ostrel::api
