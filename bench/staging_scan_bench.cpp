// The local staging scan of a Player data folder of 20,000 entries (GUID-named experience folders
// holding asset files and their JSON descriptions, as the Player keeps them) against the least a
// walk of the same tree costs: listing every folder and reading every entry's own attributes
// (lstat), in the same run. Prints "scan: ... ratio R (goal <= 1.50)".
//
// Each measure is the best of several interleaved rounds (the median is printed too): on a shared
// machine other work only ever adds time, so the fastest round is the one closest to the cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "intuiface/staging.h"
#include "util/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 99;  // 200 folders + 19,800 files = 20,000 entries
constexpr int kRounds = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void make_tree(const fs::path& root) {
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = root / (f % 4 == 0 ? "cached" : "") / ostrel::Uuid::new_v4().to_string();
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, i % 3 == 0 ? "manifest_%03d.json" : "asset-%03d.png", i);
      std::ofstream(folder / name).put('x');
    }
  }
}

// Every entry listed and its own attributes read, folders entered, links not: nothing else.
std::size_t lstat_walk(const fs::path& root) {
  std::size_t entries = 0;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status_ec;
      if (it->symlink_status(status_ec).type() == fs::file_type::directory) folders.push_back(it->path());
      ++entries;
    }
  }
  return entries;
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("ostrel-staging-bench-" + ostrel::Uuid::new_v4().to_string());
  make_tree(root);
  std::size_t entries = 0;
  std::size_t keys = 0;
  std::vector<double> scans;
  std::vector<double> walks;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    keys = ostrel::intuiface::scan_local_experiences_under(root).size();
    scans.push_back(ms_since(start));
    start = Clock::now();
    entries = lstat_walk(root);
    walks.push_back(ms_since(start));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  const double scan = *std::min_element(scans.begin(), scans.end());
  const double walk = *std::min_element(walks.begin(), walks.end());
  std::printf(
      "scan: %zu entries, %zu keys, %d rounds; scan_local_experiences best %.2f ms (median %.2f) against "
      "lstat walk best %.2f ms (median %.2f) ratio %.2f (goal <= 1.50)\n",
      entries, keys, kRounds, scan, median(scans), walk, median(walks), scan / walk);
  return 0;
}
