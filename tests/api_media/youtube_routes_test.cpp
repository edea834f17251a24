// The YouTube search, stream, preload and stop routes called directly: the query reader's
// refusals, the answers without tools, the search against a fake yt-dlp with its exclusions and
// sorted keys, the stream address rule and the body reader's answers before any tool check.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/youtube/youtube.h"
#include "support/api_handler.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
namespace vt = video_stream::testing;
using runtime::RuntimeCommand;

struct YoutubeRoutes : ::testing::Test {
  test::TempDir tmp;
  test::ApiFixture f;
  fs::path ytdlp;

  void with_tools(bool ytdlp_present, bool ffmpeg_present) {
    ytdlp = vt::write_fake_ytdlp_search(tmp / "tools");
    f.state.with_write([&](runtime::SharedState& s) {
      s.tools.ytdlp = ytdlp_present ? std::optional<fs::path>(ytdlp) : std::nullopt;
      s.tools.ffmpeg = ffmpeg_present ? std::optional<fs::path>(tmp / "tools" / "ffmpeg") : std::nullopt;
    });
  }
  api::Response search(const std::string& query) {
    return f.call(api::get_youtube_search, "GET", "/api/v1/youtube/search?" + query, "", "");
  }
};

TEST_F(YoutubeRoutes, QueryReaderRefusesBeforeAnyToolCheck) {
  struct Case {
    std::string query;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "missing field `q`"},
      {"limit=3", "missing field `q`"},
      {"q=a&q=b", "duplicate field `q`"},
      {"q=a&limit=3&limit=4", "duplicate field `limit`"},
      {"q=a&limit=x", "invalid digit found in string"},
      {"q=a&limit=-1", "invalid digit found in string"},
      {"q=a&exclude_ids=x&exclude_ids=y", "duplicate field `exclude_ids`"},
  };
  for (const Case& c : cases) {
    const api::Response r = search(c.query);
    EXPECT_EQ(r.status, 400u) << c.query;
    EXPECT_EQ(r.body, "Failed to deserialize query string: " + c.reason) << c.query;
  }
  // Without yt-dlp: the route's own envelope, and no process runs.
  const api::Response r = search("q=ocean&other=1&other=2");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"error":{"code":"TOOL_NOT_FOUND","message":"yt-dlp not available"}})");
}

TEST_F(YoutubeRoutes, SearchAnswersCountAndSortedResultsWithoutExcludedIds) {
  with_tools(true, false);
  test::write_text(
      tmp / "tools" / "search.sh",
      "echo '{\"id\":\"a\",\"title\":\"A\"}'\n"
      "echo '{\"id\":\"B\",\"title\":\"Big\",\"view_count\":5,\"channel\":\"C\",\"is_live\":false}'\n"
      "echo '{\"id\":\"b\",\"title\":\"Small\",\"duration\":12.7,\"is_live\":true}'\n"
      "echo '{\"id\":\"c\"}'\n");
  api::Response r = search("q=cats+360&exclude_ids=%20a%20,%20,B");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"count":2,"results":[)"
                    R"({"duration_secs":12,"is_live":true,"title":"Small","video_id":"b"},)"
                    R"({"title":"Unknown","video_id":"c"}]})");
  // No limit: at most 10; limit=0 counts as 1.
  test::write_text(tmp / "tools" / "search.sh",
                   "i=0; while [ $i -lt 30 ]; do echo \"{\\\"id\\\":\\\"v$i\\\"}\"; i=$((i+1)); done\n");
  EXPECT_EQ(nlohmann::json::parse(search("q=cats+360").body)["count"], 10);
  EXPECT_EQ(nlohmann::json::parse(search("q=cats+360&limit=0").body)["count"], 1);
  // Nothing found is a success.
  fs::remove(tmp / "tools" / "search.sh");
  r = search("q=%20");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"count":0,"results":[]})");
}

TEST_F(YoutubeRoutes, StreamAndPreloadSendTheAddressRuleOfTheirText) {
  with_tools(true, true);
  struct Case {
    std::string body;
    std::string address;
  };
  const std::vector<Case> cases = {
      {R"({"url":"abcdefghijk"})", "https://www.youtube.com/watch?v=abcdefghijk"},
      {R"({"url":"x/y"})", "x/y"},
      {R"({"url":"httpx"})", "httpx"},
      {R"({"url":"http"})", "http"},
      {R"({"url":"htt"})", "https://www.youtube.com/watch?v=htt"},
      {R"({"url":"-v?x"})", "https://www.youtube.com/watch?v=-v?x"},
      {R"({"url":""})", "https://www.youtube.com/watch?v="},
      {R"({"url":" https://youtu.be/x ","other":1})", " https://youtu.be/x "},
      {R"(["abc"])", "https://www.youtube.com/watch?v=abc"},
  };
  for (const Case& c : cases) {
    api::Response r = f.call(api::post_youtube_stream, "POST", "/api/v1/youtube/stream", c.body);
    EXPECT_EQ(r.status, 202u) << c.body;
    EXPECT_EQ(r.body, R"({"status":"streaming_started"})");
    r = f.call(api::post_youtube_preload, "POST", "/api/v1/youtube/preload", c.body);
    EXPECT_EQ(r.status, 202u) << c.body;
    EXPECT_EQ(r.body, R"({"status":"preloading"})");
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 2u) << c.body;
    ASSERT_TRUE(sent[0].is<RuntimeCommand::StreamYoutube>());
    EXPECT_EQ(sent[0].get_if<RuntimeCommand::StreamYoutube>()->url, c.address);
    ASSERT_TRUE(sent[1].is<RuntimeCommand::PreloadVideo>());
    EXPECT_EQ(sent[1].get_if<RuntimeCommand::PreloadVideo>()->url, c.address);
  }
  // The configured host serves the watch page.
  f.state.with_write([](runtime::SharedState& s) { s.config.youtube_web_host = " video.test "; });
  (void)f.call(api::post_youtube_stream, "POST", "/api/v1/youtube/stream", R"({"url":"id1"})");
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_if<RuntimeCommand::StreamYoutube>()->url, "https://video.test/watch?v=id1");
}

TEST_F(YoutubeRoutes, RefusedBodiesAndMissingToolsSendNothing) {
  struct Case {
    bool ytdlp, ffmpeg;
    std::string body, content_type;
    unsigned status;
    std::string answer;  // the whole body, or its beginning for the readers' texts
  };
  const std::vector<Case> cases = {
      // The content type is checked before the tools.
      {false, false, R"({"url":"a"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {true, true, "{", "application/json", 400, "Failed to parse the request body as JSON"},
      {true, true, R"({"url":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {true, true, R"({})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type"},
      {true, false, R"({"url":"a"})", "application/json", 503,
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"ffmpeg not available"}})"},
      {false, true, R"({"url":"a"})", "application/json", 503,
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"yt-dlp not available"}})"},
      {false, false, R"({"url":"a"})", "application/json", 503,
       R"({"error":{"code":"TOOL_NOT_FOUND","message":"yt-dlp and ffmpeg not available"}})"},
  };
  for (const Case& c : cases) {
    with_tools(c.ytdlp, c.ffmpeg);
    for (test::AsyncHandler handler : {api::post_youtube_stream, api::post_youtube_preload}) {
      const api::Response r = f.call(handler, "POST", "/api/v1/youtube/stream", c.body, c.content_type);
      EXPECT_EQ(r.status, c.status) << c.body;
      EXPECT_TRUE(r.body.starts_with(c.answer)) << c.body << " -> " << r.body;
    }
    EXPECT_TRUE(f.sent().empty()) << c.body;
  }
}

TEST_F(YoutubeRoutes, StopAnswersStoppedWhateverPlays) {
  const api::Response r = f.call(api::post_youtube_stop, "POST", "/api/v1/youtube/stop", "", "");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"status":"stopped"})");
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is<RuntimeCommand::StopYoutube>());
}

}  // namespace
}  // namespace ostrel
