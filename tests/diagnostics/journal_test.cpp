#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace ostrel::diagnostics {
namespace {

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_for_testing();
    set_clock_for_testing([this] { return now_.load(); });
    log::set_console_enabled(false);
  }
  void TearDown() override {
    reset_for_testing();
    set_clock_for_testing({});
    log::set_capture({});
    log::set_console_enabled(true);
  }
  nlohmann::ordered_json file_json() const {
    return nlohmann::ordered_json::parse(test::read_text(tmp_ / "logs" / "runtime-heartbeat.json"));
  }
  std::atomic<std::uint64_t> now_{1000};
  test::TempDir tmp_;
};

TEST_F(JournalTest, RingKeepsNewest512AndFileShowsNewest32NewestFirst) {
  init_heartbeat_file(tmp_ / "logs");  // seq 0
  for (int i = 1; i <= 512; ++i) record_diagnostic_event("test", "tick", nlohmann::json{{"i", i}});
  auto snap = diagnostics_snapshot();
  ASSERT_EQ(snap.events.size(), 512u);
  EXPECT_EQ(snap.events.front().seq, 1u);  // the 513th event dropped seq 0
  EXPECT_EQ(snap.events.back().seq, 512u);
  auto file = file_json();
  ASSERT_EQ(file["events"].size(), 32u);
  EXPECT_EQ(file["events"][0]["seq"], 512);
  EXPECT_EQ(file["events"][31]["seq"], 481);
  // Key order of the file and of each event.
  std::vector<std::string> keys;
  for (auto& [k, v] : file.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"now_ms", "heartbeats", "events"}));
  keys.clear();
  for (auto& [k, v] : file["events"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts_ms", "component", "event", "details"}));
}

TEST_F(JournalTest, FileFormatIsTwoSpaceIndentWithoutTrailingNewline) {
  init_heartbeat_file(tmp_ / "logs");
  const std::string text = test::read_text(tmp_ / "logs" / "runtime-heartbeat.json");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.rfind("{\n  \"now_ms\": 1000,\n  \"heartbeats\": {},\n  \"events\": [", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "logs" / "runtime-heartbeat.json.tmp"));
  EXPECT_EQ(file_json()["events"][0]["details"]["path"], (tmp_ / "logs" / "runtime-heartbeat.json").string());
}

TEST_F(JournalTest, HeartbeatsInByteOrderLaterTimeWins) {
  init_heartbeat_file(tmp_ / "logs");
  record_heartbeat("video_worker");
  record_heartbeat("process");
  now_ = 2000;
  record_heartbeat("api_seek");
  record_heartbeat("process");
  auto file = file_json();
  std::vector<std::string> names;
  for (auto& [k, v] : file["heartbeats"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"api_seek", "process", "video_worker"}));
  EXPECT_EQ(file["heartbeats"]["process"], 2000);
  EXPECT_EQ(file["heartbeats"]["video_worker"], 1000);
  EXPECT_EQ(file["now_ms"], 2000);
}

TEST_F(JournalTest, EventsBeforeTheFileIsSetAreKeptAndLoggedDetailsUnchanged) {
  std::vector<std::string> lines;
  log::set_capture([&](log::Level, std::string_view target, std::string_view msg) {
    if (target == "ostrel_runtime::diagnostics") lines.emplace_back(msg);
  });
  record_diagnostic_event("video.worker", "thread_started", nlohmann::json("text"));
  record_diagnostic_event("video.worker", "command_seek", nlohmann::json{{"b", 1.5}, {"a", "x"}});
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "logs" / "runtime-heartbeat.json"));
  init_heartbeat_file(tmp_ / "logs");
  auto file = file_json();
  ASSERT_EQ(file["events"].size(), 3u);
  EXPECT_EQ(file["events"][2]["details"], "text");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "diag seq=0 component=video.worker event=thread_started details=\"text\"");
  EXPECT_EQ(lines[1], "diag seq=1 component=video.worker event=command_seek details={\"a\":\"x\",\"b\":1.5}");
}

TEST_F(JournalTest, UnwritableFolderIsSilent) {
  test::write_text(tmp_ / "blocker", "file, not a folder");
  init_heartbeat_file(tmp_ / "blocker");
  record_heartbeat("process");
  EXPECT_EQ(diagnostics_snapshot().heartbeats.count("process"), 1u);
}

TEST_F(JournalTest, ConcurrentWritersAlwaysLeaveAWholeFile) {
  init_heartbeat_file(tmp_ / "logs");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) record_heartbeat("worker_" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  auto file = file_json();
  EXPECT_EQ(file["heartbeats"].size(), 4u);
  auto j = snapshot_to_json(diagnostics_snapshot());
  EXPECT_EQ(j["events"][0]["seq"], 0);  // oldest first in the snapshot
}

}  // namespace
}  // namespace ostrel::diagnostics
