// The update download against the least it can cost: a 256 MiB package served from loopback is
// fetched by the updater's whole check (manifest, streamed download, SHA-256, size check, write,
// rename) and, in the same run, by `curl -o` followed by `sha256sum` of the file. The package is
// no ZIP archive, so each check ends at the unpacking step, before any hand-over. Prints both
// times, "update download ratio X (goal <= 1.3)" and the growth of the peak resident memory
// during the check against its goal of 1/64 of the package.
//
// Each time is the median of interleaved rounds, as single runs on a shared machine swing widely.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/file_server.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "updater/updater.h"
#include "util/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPackageBytes = 256u << 20;
constexpr std::size_t kBlockBytes = 1u << 20;
constexpr int kRounds = 5;

// The kB value of one line of /proc/self/status ("VmHWM:", "VmRSS:").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Starts a new peak of the resident set at the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace ostrel;
  // One MiB of noise sent 256 times: the fake copies a route's body per request, and a copy
  // of the whole package would show in this process's resident memory.
  std::string block(kBlockBytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(block.data() + i, &r, 8);
  }
  util::Sha256 hasher;
  for (std::size_t i = 0; i < kPackageBytes / kBlockBytes; ++i) hasher.update(block);
  const std::string digest = hasher.finish_hex();
  test::FileServer server;
  server.serve("/pkg.zip", block, {.repeat = kPackageBytes / kBlockBytes});
  server.serve(
      "/native/latest.json",
      fmt::format(
          R"({{"native": {{"version": "9.0.0", "linuxZipUrl": "{}", "sizeBytes": {}, "sha256": "{}"}}}})",
          server.url("/pkg.zip"), kPackageBytes, digest));

  test::TempDir tmp;
  std::vector<double> updater_s, curl_s;
  long peak_growth_kb = 0;
  for (int round = 0; round < kRounds; ++round) {
    updater::UpdateCheck check;
    check.data_dir = tmp / fmt::format("data{}", round);
    check.manifest_url = server.url("/native/latest.json");
    const long rss_before = status_kb("VmRSS:");
    reset_peak();
    auto t0 = Clock::now();
    auto ran = updater::run_native_update(check);
    const double updater_time = std::chrono::duration<double>(Clock::now() - t0).count();
    peak_growth_kb = std::max(peak_growth_kb, status_kb("VmHWM:") - rss_before);
    if (ran || ran.error().message.rfind("could not unpack", 0) != 0) {
      std::fprintf(stderr, "the check did not end at unpacking: %s\n",
                   ran ? "it succeeded" : ran.error().chain().c_str());
      return 1;
    }
    updater_s.push_back(updater_time);

    const std::string file = (tmp / fmt::format("curl{}.zip", round)).string();
    t0 = Clock::now();
    auto fetched = platform::run_process("curl", {"-s", "-f", "-o", file, "--", server.url("/pkg.zip")});
    auto summed = platform::run_process("sha256sum", {"--", file});
    curl_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!fetched || !fetched->success() || !summed || summed->stdout_text.substr(0, 64) != digest) {
      std::fprintf(stderr, "curl and sha256sum did not fetch the package\n");
      return 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(check.data_dir, ec);
    std::filesystem::remove(file, ec);
  }
  const double u = median(updater_s), c = median(curl_s);
  std::printf("updater check (256 MiB): %.3f s (median of %d)\n", u, kRounds);
  std::printf("curl -o + sha256sum:     %.3f s (median of %d)\n", c, kRounds);
  std::printf("update download: %.3f s against %.3f s ratio %.2f (goal <= 1.3)\n", u, c, u / c);
  std::printf(
      "update check memory: peak resident growth %ld KiB against 1/64 of the package %zu KiB ratio %.2f "
      "(goal <= 1.00)\n",
      peak_growth_kb, kPackageBytes / 64 / 1024,
      static_cast<double>(peak_growth_kb) / static_cast<double>(kPackageBytes / 64 / 1024));
  return 0;
}
