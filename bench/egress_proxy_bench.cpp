// The egress filter's cost on a large download: a 200 MiB body served from loopback is fetched by
// `curl -o /dev/null` straight from the server and, in turn, through an egress session (as yt-dlp
// fetches a download job's streams). Prints both medians and "egress proxy: ... ratio R (goal <=
// 1.10)": the filter's relay between its two sockets should cost little beside the transfer itself.
// The filter relays in the kernel, as in the program; with OSTREL_BENCH_EGRESS_COPY set it copies through
// its buffers instead (the path of systems without such a relay), to time that path in the same run.
//
// Each time is the median of interleaved rounds, as single runs on a shared machine swing widely.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fakes/file_server.h"
#include "platform/process.h"
#include "platform/socket_relay.h"
#include "util/egress_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBodyBytes = 200u << 20;
constexpr std::size_t kBlockBytes = 1u << 20;
constexpr int kRounds = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds of one curl run, or a negative value when it did not fetch the whole body.
double fetch(const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  auto run = ostrel::platform::run_process("curl", args);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!run || !run->success() || run->stdout_text != std::to_string(kBodyBytes)) return -1.0;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  // As the program's start-up does: the filter relays through the kernel where it can.
  if (std::getenv("OSTREL_BENCH_EGRESS_COPY") == nullptr)
    util::hand_in_socket_relay(platform::open_socket_relay);
  // "--hold HOST:PORT:ADDRESS": only open a session with that resolve entry, print its address
  // and keep it until standard input ends, to time another client (yt-dlp) through it by hand.
  if (argc == 3 && std::string_view(argv[1]) == "--hold") {
    auto session = util::EgressSession::open({argv[2]});
    if (!session) return 1;
    std::printf("%s\n", session->proxy_url().c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  std::string block(kBlockBytes, '\0');
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(block.data() + i, &r, 8);
  }
  test::FileServer server;
  server.serve("/clip.mp4", block, {.repeat = kBodyBytes / kBlockBytes});
  const std::string host_entry = fmt::format("media.test:{}:127.0.0.1", server.port());
  const std::string named = fmt::format("http://media.test:{}/clip.mp4", server.port());
  const std::vector<std::string> common{"-s", "-f", "-o", "/dev/null", "-w", "%{size_download}"};

  std::vector<double> direct_s, proxied_s;
  for (int round = 0; round < kRounds; ++round) {
    auto direct = common;
    direct.insert(direct.end(), {"--", server.url("/clip.mp4")});
    const double d = fetch(direct);
    auto session = util::EgressSession::open({host_entry});
    if (!session) {
      std::fprintf(stderr, "no egress session: %s\n", session.error().c_str());
      return 1;
    }
    auto proxied = common;
    proxied.insert(proxied.end(), {"--proxy", session->proxy_url(), "--", named});
    const double p = fetch(proxied);
    if (d < 0 || p < 0) {
      std::fprintf(stderr, "curl did not fetch the whole body\n");
      return 1;
    }
    direct_s.push_back(d);
    proxied_s.push_back(p);
  }
  const double d = median(direct_s), p = median(proxied_s);
  std::printf("curl straight (200 MiB):       %.3f s (median of %d)\n", d, kRounds);
  std::printf("curl through the egress proxy: %.3f s (median of %d)\n", p, kRounds);
  std::printf("egress proxy: %.3f s against %.3f s ratio %.2f (goal <= 1.10)\n", p, d, p / d);
  return 0;
}
