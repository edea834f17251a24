// The download, job and library routes called directly: the body, address and id rules with
// their answers (a refused request makes no job), the answers without yt-dlp, the two member
// orders of the 202 answer, cancelling, and deleting library items with their files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/youtube/media.h"
#include "api/youtube/youtube.h"
#include "config/data_folder.h"
#include "content/content.h"
#include "runtime/download_job.h"
#include "support/api_handler.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using media_pipeline::MediaJob;
using media_pipeline::MediaJobStatus;
using namespace std::chrono_literals;

struct MediaRoutes : ::testing::Test {
  test::TempDir tmp;
  test::ApiFixture f;
  config::DataPaths paths = config::DataPaths::from_data_dir(tmp / "data");

  void SetUp() override {
    ASSERT_TRUE(config::prepare_data_folder(paths));
    f.state.with_write([&](runtime::SharedState& s) { s.paths = paths; });
  }
  void TearDown() override {
    const auto runs = f.state.with_read([](const runtime::SharedState& s) { return s.download_runs; });
    runs->stop_all();
    EXPECT_TRUE(runs->wait_idle(10s));
  }
  // A yt-dlp that fails at once: the jobs these tests start end by themselves.
  void with_failing_ytdlp() {
    const fs::path ytdlp = video_stream::testing::write_script(tmp / "yt-dlp", "echo nope >&2; exit 1\n");
    f.state.with_write([&](runtime::SharedState& s) { s.tools.ytdlp = ytdlp; });
  }
  api::Response call_with_id(test::AsyncHandler handler, const std::string& method, const std::string& id) {
    api::ApiRequest r = f.request(method, "/api/v1/media/x/" + id);
    r.params = {{"id", id}};
    return test::answer_of(test::run_sync(handler(r)));
  }
  std::vector<MediaJob> jobs() {
    return f.state.with_read([](const runtime::SharedState& s) {
      return s.media_jobs.with_read([](const auto& list) { return list; });
    });
  }
};

TEST_F(MediaRoutes, RefusedBodiesAndAddressesMakeNoJob) {
  with_failing_ytdlp();
  struct Case {
    test::AsyncHandler handler;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string starts;
  };
  const std::string bad_url =
      test::envelope("INVALID_REQUEST", "url must be an absolute http or https address");
  const std::vector<Case> cases = {
      {api::post_media_download, R"({"url":"https://a.example/v"})", "text/plain", 415,
       "Expected request with"},
      {api::post_media_download, "{", "application/json", 400, "Failed to parse the request body as JSON"},
      {api::post_media_download, R"({"quality":"best"})", "application/json", 422, "Failed to deserialize"},
      {api::post_media_download, R"({"url":5})", "application/json", 422, "Failed to deserialize"},
      {api::post_youtube_download, R"({"url":"https://a.example/v","url":"https://b.example/v"})",
       "application/json", 422, "Failed to deserialize"},
      {api::post_media_download, R"({"url":"https://a.example/v","quality":null})", "application/json", 422,
       "Failed to deserialize"},
      {api::post_youtube_download, R"({"url":"https://a.example/v","loop":"yes"})", "application/json", 422,
       "Failed to deserialize"},
      {api::post_media_download, R"({"url":"-https://a.example/v"})", "application/json", 400, bad_url},
      {api::post_media_download, R"({"url":"video"})", "application/json", 400, bad_url},
      {api::post_media_download, R"({"url":"ftp://a.example/v.mp4"})", "application/json", 400, bad_url},
      {api::post_youtube_download, R"({"url":"file:///etc/passwd"})", "application/json", 400, bad_url},
      {api::post_youtube_download, R"({"url":"https://"})", "application/json", 400, bad_url},
      {api::post_youtube_download, R"({"url":"https://a.example/ v"})", "application/json", 400, bad_url},
  };
  for (const Case& c : cases) {
    const api::Response r = f.call(c.handler, "POST", "/api/v1/media/download", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.body << " -> " << r.body;
  }
  EXPECT_TRUE(jobs().empty());
}

TEST_F(MediaRoutes, WithoutYtdlpEachRouteAnswersItsOwnEnvelope) {
  const api::Response media =
      f.call(api::post_media_download, "POST", "/api/v1/media/download", R"({"url":"https://a.example/v"})");
  EXPECT_EQ(media.status, 503u);
  EXPECT_EQ(media.body, test::envelope("YTDLP_NOT_FOUND", "yt-dlp not found"));
  const api::Response youtube = f.call(api::post_youtube_download, "POST", "/api/v1/youtube/download",
                                       R"({"url":"https://a.example/v"})");
  EXPECT_EQ(youtube.status, 503u);
  EXPECT_EQ(youtube.body, R"({"error":{"code":"TOOL_NOT_FOUND","message":"yt-dlp not available"}})");
  EXPECT_TRUE(jobs().empty());
}

TEST_F(MediaRoutes, AcceptedJobsAnswerQueuedInTheirRoutesMemberOrder) {
  with_failing_ytdlp();
  const api::Response media = f.call(api::post_media_download, "POST", "/api/v1/media/download",
                                     R"({"url":"https://a.example/v","extra":1})");
  ASSERT_EQ(media.status, 202u) << media.body;
  EXPECT_TRUE(media.body.starts_with(R"({"id":")")) << media.body;
  const nlohmann::json m = nlohmann::json::parse(media.body);
  EXPECT_EQ(m["status"], "queued");
  EXPECT_NE(media.body.find(R"("progress_percent":0.0,"error_message":null,"content_id":null)"),
            std::string::npos);

  const api::Response yt = f.call(api::post_youtube_download, "POST", "/api/v1/youtube/download",
                                  R"({"url":"HTTPS://a.example/v","quality":null})");
  ASSERT_EQ(yt.status, 202u) << yt.body;
  EXPECT_TRUE(yt.body.starts_with(R"({"content_id":null,"created_at":")")) << yt.body;
  EXPECT_NE(yt.body.find(R"("progress_percent":0.0,"source_url":"HTTPS://a.example/v","status":"queued")"),
            std::string::npos)
      << yt.body;

  const auto list = jobs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id.to_string(), m["id"]);
  // Both fail through the fake yt-dlp; the folders were made where each route puts its jobs.
  const auto runs = f.state.with_read([](const runtime::SharedState& s) { return s.download_runs; });
  runs->stop_all();
  ASSERT_TRUE(runs->wait_idle(10s));
  EXPECT_TRUE(fs::exists(paths.media_dir / "downloads"));
  EXPECT_TRUE(fs::is_empty(paths.media_dir / "downloads"));
  EXPECT_TRUE(fs::is_empty(paths.downloads_dir));
}

TEST_F(MediaRoutes, JobsAreReadByAnyIdFormAndCancelledOnlyWhileActive) {
  EXPECT_EQ(f.call(api::get_media_jobs, "GET", "/api/v1/media/jobs").body, R"({"jobs":[]})");
  MediaJob active = media_pipeline::new_media_job("https://a.example/1");
  MediaJob complete = media_pipeline::new_media_job("https://a.example/2");
  complete.status = MediaJobStatus::Complete;
  f.state.with_read([&](const runtime::SharedState& s) {
    s.media_jobs.with_write([&](std::vector<MediaJob>& list) { list = {active, complete}; });
  });
  EXPECT_EQ(f.call(api::get_media_jobs, "GET", "/api/v1/media/jobs").body,
            "{\"jobs\":[" + media_pipeline::serialize_download_job(active) + "," +
                media_pipeline::serialize_download_job(complete) + "]}");

  const std::string id = active.id.to_string();
  std::string simple = id;
  std::erase(simple, '-');
  for (const std::string& form : {id, test::upper(id), simple, "{" + id + "}", "urn:uuid:" + id}) {
    const api::Response r = call_with_id(api::get_media_job, "GET", form);
    EXPECT_EQ(r.status, 200u) << form;
    EXPECT_EQ(r.body, media_pipeline::serialize_download_job(active)) << form;
  }
  const std::vector<std::pair<std::string, std::string>> misses = {
      {"abc", "Invalid job ID"}, {Uuid::new_v4().to_string(), "Job not found"}};
  for (const auto& [form, message] : misses) {
    for (auto handler : {api::get_media_job, api::delete_media_job}) {
      const api::Response r = call_with_id(handler, "GET", form);
      EXPECT_EQ(r.status, 404u);
      EXPECT_EQ(r.body, test::envelope("CONTENT_NOT_FOUND", message));
    }
  }

  EXPECT_EQ(call_with_id(api::delete_media_job, "DELETE", test::upper(id)).status, 204u);
  EXPECT_EQ(call_with_id(api::delete_media_job, "DELETE", complete.id.to_string()).status, 204u);
  const auto after = jobs();
  EXPECT_EQ(after[0].status, MediaJobStatus::Cancelled);
  EXPECT_GE(after[0].updated_at, active.updated_at);
  EXPECT_EQ(after[1], complete);
  EXPECT_EQ(call_with_id(api::delete_media_job, "DELETE", id).status, 204u);
  EXPECT_EQ(jobs()[0].updated_at, after[0].updated_at);
}

TEST_F(MediaRoutes, DeletingAnItemRemovesOnlyTheRuntimesOwnFiles) {
  test::LogCapture log;
  const auto item_with = [&](const fs::path& file, std::optional<fs::path> thumb) {
    content::ContentItem item;
    item.id = Uuid::new_v4();
    item.title = file.stem().string();
    item.local_path = file.string();
    if (thumb) item.thumbnail_path = thumb->string();
    test::write_text(file, "media");
    if (thumb) test::write_text(*thumb, "thumb");
    return item;
  };
  const content::ContentItem own = item_with(paths.media_dir / "a.mp4", paths.thumbnails_dir / "a.jpg");
  const content::ContentItem outside = item_with(tmp / "elsewhere" / "b.mp4", std::nullopt);
  fs::create_symlink(tmp / "elsewhere" / "b.mp4", paths.media_dir / "link.mp4");
  const content::ContentItem linked = item_with(paths.media_dir / "c.mp4", std::nullopt);
  content::ContentItem through_link = linked;
  through_link.id = Uuid::new_v4();
  through_link.local_path = (paths.media_dir / "link.mp4").string();
  f.state.with_write([&](runtime::SharedState& s) { s.library = {own, outside, through_link}; });

  EXPECT_EQ(call_with_id(api::delete_media_item, "DELETE", own.id.to_string()).status, 204u);
  EXPECT_FALSE(fs::exists(own.local_path));
  EXPECT_FALSE(fs::exists(*own.thumbnail_path));
  EXPECT_EQ(call_with_id(api::delete_media_item, "DELETE", outside.id.to_string()).status, 204u);
  EXPECT_EQ(call_with_id(api::delete_media_item, "DELETE", test::upper(through_link.id.to_string())).status,
            204u);
  EXPECT_TRUE(fs::exists(outside.local_path));
  EXPECT_EQ(log.find("lies outside the media folder").size(), 2u);

  EXPECT_TRUE(f.state.with_read([](const runtime::SharedState& s) { return s.library.empty(); }));
  EXPECT_EQ(test::read_text(paths.data_dir / "library.json").find("b.mp4"), std::string::npos);

  const api::Response again = call_with_id(api::delete_media_item, "DELETE", own.id.to_string());
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, test::envelope("CONTENT_NOT_FOUND", "Content not found"));
  EXPECT_EQ(call_with_id(api::delete_media_item, "DELETE", "nope").body,
            test::envelope("CONTENT_NOT_FOUND", "Invalid content ID"));
}

}  // namespace
}  // namespace ostrel
