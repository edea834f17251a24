// The download job's record and JSON, the format choice, yt-dlp's command line and the live
// progress read from its lines.
#include <gtest/gtest.h>

#include "media_pipeline/media_pipeline.h"
#include "tool_args/tool_args.h"

namespace ostrel::media_pipeline {
namespace {

MediaJob sample_job() {
  MediaJob job;
  job.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  job.source_url = "https://example.com/v?a=\"1\"";
  job.status = MediaJobStatus::Downloading;
  job.progress_percent = 25;
  job.created_at = {1714558830, 0};
  job.updated_at = {1714558830, 500'000'000};
  return job;
}

TEST(DownloadJobJson, MembersInRecordOrderWithFractionsAndUtcTimes) {
  MediaJob job = sample_job();
  EXPECT_EQ(
      serialize_download_job(job),
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","source_url":"https://example.com/v?a=\"1\"",)"
      R"("status":"downloading","progress_percent":25.0,"error_message":null,"content_id":null,)"
      R"("created_at":"2024-05-01T10:20:30Z","updated_at":"2024-05-01T10:20:30.500Z","file_path":null})");

  job.status = MediaJobStatus::Complete;
  job.progress_percent = 62.5;
  job.error_message = "x";
  job.content_id = job.id;
  job.updated_at.nanos = 1'000;
  const nlohmann::json parsed = nlohmann::json::parse(serialize_download_job(job));
  EXPECT_EQ(parsed["status"], "complete");
  EXPECT_EQ(parsed["progress_percent"], 62.5);
  EXPECT_EQ(parsed["error_message"], "x");
  EXPECT_EQ(parsed["content_id"], job.id.to_string());
  EXPECT_EQ(parsed["updated_at"], "2024-05-01T10:20:30.000001Z");

  // The generic form holds the same members; written, they come sorted by name.
  EXPECT_EQ(download_job_value(job), parsed);
  job.updated_at.nanos = 1;
  const std::string sorted = download_job_value(job).dump();
  EXPECT_TRUE(sorted.starts_with(R"({"content_id":)")) << sorted;
  EXPECT_NE(sorted.find(R"("updated_at":"2024-05-01T10:20:30.000000001Z")"), std::string::npos) << sorted;

  const std::vector<std::pair<MediaJobStatus, std::string>> words = {
      {MediaJobStatus::Queued, "queued"},
      {MediaJobStatus::Transcoding, "transcoding"},
      {MediaJobStatus::Failed, "failed"},
      {MediaJobStatus::Cancelled, "cancelled"}};
  for (const auto& [status, word] : words) EXPECT_EQ(media_job_status_name(status), word);

  const MediaJob fresh = new_media_job("https://a.example/v");
  EXPECT_EQ(serialize_download_job(fresh).find(R"("progress_percent":0.0)") != std::string::npos, true);
  EXPECT_LE(fresh.created_at, fresh.updated_at);
}

TEST(DownloadFormat, OnlyTheExactTextsCapTheHeight) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1080p", "bestvideo[height<=1080]+bestaudio/best[height<=1080]"},
      {"4k", "bestvideo[height<=2160]+bestaudio/best[height<=2160]"},
      {"4K", "bestvideo+bestaudio/best"},
      {"720p", "bestvideo+bestaudio/best"},
      {"", "bestvideo+bestaudio/best"},
      {"best", "bestvideo+bestaudio/best"},
  };
  for (const auto& [quality, selector] : cases)
    EXPECT_EQ(select_download_format(quality), selector) << quality;
}

TEST(DownloadCommandLine, TheDownloadArgumentsInOrderWithProgressBeforeTheAddress) {
  const auto args =
      ytdlp_download_with_progress("best", "/jobs/1/%(id)s.%(ext)s", "-not-an-option", "http://127.0.0.1:9");
  ASSERT_EQ(args.size(), 17u);
  const std::vector<std::string> head(args.begin(), args.begin() + 12);
  EXPECT_EQ(head, (std::vector<std::string>{"--proxy", "http://127.0.0.1:9", "--format",
                                            tool_args::proxied_formats_only("best"), "--output",
                                            "/jobs/1/%(id)s.%(ext)s", "--no-playlist",
                                            "--merge-output-format", "mp4", "--user-agent", "", "-k"}));
  EXPECT_EQ(args[12], "--newline");
  EXPECT_EQ(args[13], "--progress-template");
  EXPECT_TRUE(args[14].starts_with("download:ostrel-progress ")) << args[14];
  EXPECT_EQ(args[15], "--");
  EXPECT_EQ(args[16], "-not-an-option");
}

TEST(DownloadProgressLines, ReceivedOverAnnouncedNeverFallingWithinAnAttempt) {
  struct Step {
    std::string line;
    double percent;
  };
  // The second attempt (one made before): 25 + 70 f.
  const std::vector<Step> steps = {
      {"[download] Destination: /j/abc.f137.mp4", 25.0},
      {"ostrel-progress 0 NA NA", 25.0},     // no size: stays at the attempt's mark
      {"ostrel-progress 50 100 NA", 60.0},   // half of the first file
      {"ostrel-progress 40 100 NA", 60.0},   // a falling count starts a new file: 90/200 < 1/2
      {"ostrel-progress 100 100 NA", 77.5},  // 150/200
      {"[download] Destination: /j/abc.f140.m4a", 77.5},
      {"ostrel-progress 100 NA 300.0", 77.5},  // the estimate counts: 250/500 < 3/4
      {"ostrel-progress 300 NA 300", 88.0},    // 450/500
      {"garbage ostrel-progress 999 1", 88.0},
      {"ostrel-progress x 10 NA", 88.0},
  };
  DownloadProgress progress(1);
  EXPECT_EQ(progress.percent(), 25.0);
  for (const Step& step : steps) {
    progress.feed_line(step.line);
    EXPECT_NEAR(progress.percent(), step.percent, 1e-9) << step.line;
  }
  DownloadProgress first(0);
  EXPECT_TRUE(first.feed_line("ostrel-progress 1 4 NA\r"));
  EXPECT_NEAR(first.percent(), 23.75, 1e-9);
  EXPECT_FALSE(first.feed_line("ostrel-progress 1 4 NA"));
}

TEST(DownloadProgressLines, NamesEachDestinationOnceItsCountIsFullOrTheNextStarts) {
  struct Step {
    std::string line;
    std::vector<std::string> finished;
  };
  const std::vector<Step> steps = {
      {"ostrel-progress 10 100 NA", {}},  // no destination named yet
      {"[download] Destination: /j/abc.f137.mp4", {}},
      {"ostrel-progress 50 100 NA", {}},
      {"ostrel-progress 100 100 NA", {"/j/abc.f137.mp4"}},  // full: maybe still the ".part" file
      {"ostrel-progress 100 100 NA", {"/j/abc.f137.mp4"}},  // yt-dlp's last line after the rename
      {"[download] Destination: /j/abc.f140.m4a", {"/j/abc.f137.mp4"}},
      {"ostrel-progress 80 NA 100", {}},
      {"ostrel-progress 120 NA 100", {"/j/abc.f140.m4a"}},  // past its estimate
      {"[Merger] Merging formats into \"/j/abc.mp4\"", {}},
  };
  DownloadProgress progress(0);
  for (const Step& step : steps) {
    progress.feed_line(step.line);
    EXPECT_EQ(progress.take_finished_destinations(), step.finished) << step.line;
  }
}

}  // namespace
}  // namespace ostrel::media_pipeline
