// YouTube search against the least it can cost: GET /api/v1/youtube/search?q=ocean on the real
// control server (the route table, the query reader, the search with its seven yt-dlp processes
// and its collector), each process a fake that waits 100 ms (the site's answer time), prints 25
// JSON lines and ends (the same 25 videos
// in every variant, so that the search reads every line and ends with the last process), against the same
// seven fakes with the same arguments started side by side by hand and read to their end, in the
// same run. Then two searches side by side against one, beside two sets of fakes by hand against
// one (what the machine's cores allow the fakes). Prints the times, "search ratio X (goal <= 1.3)",
// "two searches ratio Y (goal <= 1.5)" and "two sets by hand ratio Z".
//
// Each measure is the median of several interleaved rounds, as single runs on a shared machine
// swing widely.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/process.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "tool_args/tool_args.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kRounds = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The seven processes of one search started side by side and read to their end.
double by_hand(const fs::path& ytdlp) {
  const auto start = Clock::now();
  std::vector<std::thread> readers;
  for (const std::string& variant : ostrel::media_pipeline::build_query_variants("ocean")) {
    ostrel::platform::SpawnOptions options;
    options.discard_stderr = true;
    auto piped = ostrel::platform::ChildProcess::spawn_piped(
        ytdlp.string(),
        ostrel::tool_args::ytdlp_search(
            ostrel::media_pipeline::youtube_search_url(variant, "www.youtube.com")),
        options);
    if (!piped) {
      std::fprintf(stderr, "spawn failed: %s\n", piped.error().c_str());
      std::exit(1);
    }
    readers.emplace_back([p = std::move(*piped)]() mutable {
      std::vector<std::uint8_t> buffer(8192);
      for (;;) {
        auto got = p.stdout_pipe.read_some(buffer);
        if (!got || *got == 0) break;
      }
      while (!p.process.wait_for(std::chrono::hours(1))) {
      }
    });
  }
  for (auto& r : readers) r.join();
  return ms_since(start);
}

}  // namespace

int main() {
  using namespace ostrel;
  test::TempDir dir;
  const fs::path ytdlp = video_stream::testing::write_fake_ytdlp_search(dir.path());
  test::write_text(
      dir / "search.sh",
      "sleep 0.1\n"  // the site's answer time
      "i=0; while [ $i -lt 25 ]; do printf '{\"id\":\"v%d\",\"title\":\"Video %d\",\"duration\":%d,"
      "\"view_count\":%d,\"channel\":\"Channel\"}\\n' $i $i $((i*10)) $((i*1000)); "
      "i=$((i+1)); done\n");

  auto state = runtime::SharedStateHandle::make();
  state.with_write([&](runtime::SharedState& s) {
    s.config.api_key = "bench-key";
    s.tools.ytdlp = ytdlp;
  });
  auto [tx, rx] = runtime::make_runtime_command_channel();
  api::ApiContext context;
  context.state = state;
  context.commands = tx;
  api::AccessSettings access;
  access.api_key = "bench-key";
  access.hosts = api::make_host_allow_list(std::nullopt);
  auto router = std::make_shared<const api::Router>(context, api::route_table(context), std::move(access));
  std::promise<std::uint16_t> bound;
  std::stop_source stop;
  std::thread server([&] {
    api::ServeOptions options;
    options.on_bound = [&, once = false](std::string_view, std::uint16_t port) mutable {
      if (!std::exchange(once, true)) bound.set_value(port);
    };
    options.stop = stop.get_token();
    api::run_api_server(router, "127.0.0.1", 0, std::move(options));
  });
  const std::uint16_t port = bound.get_future().get();
  const auto search = [&] {
    const auto r = test::http_call(port, "GET", "/api/v1/youtube/search?q=ocean&limit=50", "bench-key",
                                   std::nullopt, std::chrono::seconds(60));
    if (r.status != 200 || r.body.find("\"count\":25") == std::string::npos) {
      std::fprintf(stderr, "search failed: %u %s\n", r.status, r.body.substr(0, 200).c_str());
      std::exit(1);
    }
  };

  std::vector<double> route, hand, pair, hand_pair;
  search();  // warm up: first runs of the shell and the server
  (void)by_hand(ytdlp);
  for (int round = 0; round < kRounds; ++round) {
    hand.push_back(by_hand(ytdlp));
    auto start = Clock::now();
    search();
    route.push_back(ms_since(start));
    start = Clock::now();
    auto other = std::async(std::launch::async, search);
    search();
    other.get();
    pair.push_back(ms_since(start));
    start = Clock::now();
    auto other_hand = std::async(std::launch::async, [&] { return by_hand(ytdlp); });
    (void)by_hand(ytdlp);
    (void)other_hand.get();
    hand_pair.push_back(ms_since(start));
  }
  stop.request_stop();
  server.join();

  const double r = median(route), h = median(hand), p = median(pair), hp = median(hand_pair);
  std::printf("GET /api/v1/youtube/search (7 fakes x 25 lines): %.1f ms\n", r);
  std::printf("the same 7 fakes side by side by hand: %.1f ms\n", h);
  std::printf("two searches side by side: %.1f ms\n", p);
  std::printf("two sets of the 7 fakes side by side by hand: %.1f ms\n", hp);
  std::printf("youtube search: %.1f ms against %.1f ms by hand ratio %.2f (goal <= 1.3)\n", r, h, r / h);
  std::printf("two youtube searches: %.1f ms against one %.1f ms ratio %.2f (goal <= 1.5)\n", p, r, p / r);
  // What the machine allows: two sets of fakes by hand against one set.
  std::printf("two sets by hand ratio %.2f\n", hp / h);
  return 0;
}
