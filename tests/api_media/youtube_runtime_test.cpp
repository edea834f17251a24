// The real program with a fake yt-dlp in its data folder's tools folder: a search runs its seven
// variants and answers once the last process has ended, the status route answers while a search
// waits, and a bare video id is streamed as its watch page after yt-dlp's "--".
#include <gtest/gtest.h>

#include <algorithm>

#include <future>

#include <nlohmann/json.hpp>

#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace vt = video_stream::testing;

class YoutubeRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vt::find_on_path("ffmpeg")) GTEST_SKIP() << vt::kNoFfmpegReason;
    data_ = tmp_ / "data";
    fs::create_directories(data_);
    // The watch host is pinned to loopback: the stream's address check looks nothing up.
    test::write_text(
        data_ / "config.json",
        R"({"rest_bind_address": "::1", "test_resolve_overrides": ["www.youtube.com:443:127.0.0.1"]})");
    const auto room = wizard::three_wall_room_profile();
    ASSERT_TRUE(
        profile::write_room_profile_file(profile::profile_file_path(data_ / "profiles", room.id), room));
    tools_ = data_ / "tools";
    vt::write_fake_ytdlp_search(tools_);
    rt_.emplace(test::RuntimeProcess::start(data_));
    ASSERT_TRUE(rt_->wait_for_log("Runtime started", 30s)) << rt_->console();
    key_ = nlohmann::json::parse(test::read_text(data_ / "config.json"))["api_key"];
  }
  test::HttpAnswer call(std::string_view method, std::string_view target,
                        std::optional<std::string> body = std::nullopt) {
    return test::http_call(rt_->port(), method, target, key_, std::move(body), 60s);
  }

  test::TempDir tmp_;
  fs::path data_, tools_;
  std::string key_;
  std::optional<test::RuntimeProcess> rt_;
};

TEST_F(YoutubeRuntime, SearchAnswersWhenTheLastProcessEndsAndTheServerServesMeanwhile) {
  const fs::path gate = tmp_ / "gate";
  // Every variant prints its own hit and the shared one, then waits for the test's word.
  test::write_text(tools_ / "search.sh",
                   "echo \"{\\\"id\\\":\\\"$q\\\",\\\"title\\\":\\\"T\\\"}\"; echo '{\"id\":\"shared\"}'\n"
                   "while [ ! -e '" +
                       gate.string() + "' ]; do sleep 0.02; done\n");
  auto search =
      std::async(std::launch::async, [&] { return call("GET", "/api/v1/youtube/search?q=ocean&limit=50"); });
  // The seven search processes, told apart from any other run of the tool (a version check, say)
  // by their arguments.
  const auto searches_started = [&] {
    const auto runs = vt::fake_search_runs(tools_);
    return std::count_if(runs.begin(), runs.end(), [](const std::vector<std::string>& run) {
      return !run.empty() && run.front() == "--dump-json";
    });
  };
  ASSERT_TRUE(test::wait_until([&] { return searches_started() == 7; }, 30s)) << rt_->console();
  const test::HttpAnswer status = call("GET", "/api/v1/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(search.wait_for(0s), std::future_status::timeout) << "the search waits for its processes";
  test::write_text(gate, "");
  const test::HttpAnswer r = search.get();
  ASSERT_EQ(r.status, 200u) << r.body;
  const nlohmann::json body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["count"], 8);
  std::set<std::string> ids;
  for (const auto& hit : body["results"]) ids.insert(hit["video_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 8u);
  EXPECT_TRUE(ids.contains("shared"));
  EXPECT_TRUE(ids.contains("ocean%20virtual%20reality%20360"));
  EXPECT_FALSE(rt_->wait_for_log("timed out waiting", 0ms)) << "ended by the processes";
  for (const auto& run : vt::fake_search_runs(tools_))
    EXPECT_TRUE(run.back().ends_with("&sp=EgJ4AQ%253D%253D")) << run.back();
}

TEST_F(YoutubeRuntime, ABareIdIsStreamedAsItsWatchPageAfterTheEndOfOptions) {
  test::HttpAnswer r = call("POST", "/api/v1/youtube/stream", R"({"url":"abcdefghijk"})");
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, R"({"status":"streaming_started"})");
  bool seen = false;
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const auto& run : vt::fake_search_runs(tools_)) {
          const auto dashes = std::find(run.begin(), run.end(), "--");
          if (dashes != run.end() && dashes + 1 != run.end() &&
              *(dashes + 1) == "https://www.youtube.com/watch?v=abcdefghijk")
            seen = true;
        }
        return seen;
      },
      30s))
      << rt_->console();
  r = call("POST", "/api/v1/youtube/stop", "{}");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"stopped"})");
}

}  // namespace
}  // namespace ostrel
