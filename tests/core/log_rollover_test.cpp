// A full log file rolls over to a new one instead of going silent, and the count housekeeping
// keeps the folder bounded while the run goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "main/logging.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace ostrel::runtime {
namespace {
namespace fs = std::filesystem;

std::vector<fs::path> log_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".log") out.push_back(e.path());
  return out;
}

TEST(LogRollover, FullFileRollsOverAndTheFolderStaysBounded) {
  test::TempDir tmp;
  const fs::path logs = tmp / "logs";
  fs::create_directories(logs);
  test::write_text(logs / "runtime-heartbeat.json", "{}");
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 4; ++i) {
    const fs::path old = logs / fmt::format("runtime_2000010{}_000000.log", i + 1);
    test::write_text(old, "old\n");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }

  constexpr std::uint32_t kMaxFiles = 3;
  constexpr std::uint64_t kCap = 1000;
  LogFile first = prepare_log_folder(logs, kMaxFiles, now);
  ASSERT_NE(first.file, nullptr);
  log::set_file_sink(first.file, kCap, log_rollover(first.path, kMaxFiles));
  log::set_console_enabled(false);
  constexpr int kLines = 60;
  for (int i = 0; i < kLines; ++i) log::info("ostrel_runtime", "line {:03} {}", i, std::string(40, 'x'));
  log::set_console_enabled(true);
  log::set_file_sink(nullptr, 0);

  // Bounded: the full files rolled over many times, and only kMaxFiles are left, none of them
  // an old one from before the run; the heartbeat file is not a log file and stays.
  const auto files = log_files(logs);
  EXPECT_EQ(files.size(), kMaxFiles);
  for (const fs::path& f : files) {
    EXPECT_EQ(f.filename().string().find("runtime_2000"), std::string::npos) << f;
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_TRUE(fs::exists(logs / "runtime-heartbeat.json"));

  // Follow the chain from the oldest file left: each full file names the next one in its last
  // line, and the lines go on there without a gap up to the last one written.
  std::vector<std::string> pointed_to;
  for (const fs::path& f : files) {
    const std::string text = test::read_text(f);
    const auto at = text.rfind("continued in ");
    if (at != std::string::npos) pointed_to.push_back(text.substr(at + 13, text.find('"', at) - at - 13));
  }
  auto oldest = std::find_if(files.begin(), files.end(), [&](const fs::path& f) {
    return std::find(pointed_to.begin(), pointed_to.end(), f.string()) == pointed_to.end();
  });
  ASSERT_NE(oldest, files.end());
  std::vector<int> numbers;
  fs::path at = *oldest;
  for (std::size_t hops = 0; hops < files.size(); ++hops) {
    const std::string text = test::read_text(at);
    EXPECT_LE(text.size(), kCap + 300) << at;  // the cap, plus the one line that names the next file
    for (std::size_t p = text.find("line "); p != std::string::npos; p = text.find("line ", p + 1))
      numbers.push_back(std::stoi(text.substr(p + 5, 3)));
    const auto next = text.rfind("continued in ");
    if (next == std::string::npos) break;
    at = text.substr(next + 13, text.find('"', next) - next - 13);
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), kLines - 1);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
}

// Files rolled over within one second of each other never share a name.
TEST(LogRollover, SameSecondGetsTheNextFreeName) {
  test::TempDir tmp;
  const auto now = std::chrono::system_clock::now();
  const fs::path start = log_file_path(tmp.path(), now);
  test::write_text(start, "start\n");
  LogFile a = roll_log_file(start, 5, now);
  ASSERT_NE(a.file, nullptr);
  LogFile b = roll_log_file(a.path, 5, now);
  ASSERT_NE(b.file, nullptr);
  std::fclose(a.file);
  std::fclose(b.file);
  EXPECT_EQ(a.path, tmp / (start.stem().string() + "_1.log"));
  EXPECT_EQ(b.path, tmp / (start.stem().string() + "_2.log"));
  EXPECT_EQ(test::read_text(start), "start\n");
}

}  // namespace
}  // namespace ostrel::runtime
