// The real program with the real yt-dlp and ffmpeg against the loopback file server: a 360 clip
// at a direct address (yt-dlp's generic extractor, no internet) is downloaded with rising live
// progress, merged with its sound and registered; the same address and quality through the other
// route reuses the item; a flat clip fails and leaves nothing; the item is then deleted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "fakes/connection_trap.h"
#include "fakes/file_server.h"
#include "platform/process.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "util/egress_proxy.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> media_files(const fs::path& media) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(media))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

std::vector<std::string> stream_kinds(const fs::path& file) {
  auto r = platform::run_process(
      "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "json", file.string()});
  std::vector<std::string> kinds;
  if (!r || !r->success()) return kinds;
  const nlohmann::json probe = nlohmann::json::parse(r->stdout_text);
  for (const auto& stream : probe["streams"]) kinds.push_back(stream["codec_type"]);
  return kinds;
}

TEST(DownloadRuntime, RealYtdlpDownloadsMergesRegistersAndReuses) {
  const auto ffmpeg = video_stream::testing::find_ffmpeg_with_ffprobe();
  if (!ffmpeg) GTEST_SKIP() << video_stream::testing::kNoFfmpegReason;
  if (!video_stream::testing::find_on_path("yt-dlp"))
    GTEST_SKIP() << "yt-dlp is not installed (Debian package yt-dlp)";
  test::TempDir tmp;
  const fs::path clip = tmp / "tour360.mp4";
  if (!video_stream::testing::make_spherical_mp4(*ffmpeg, clip, 6, "512x256", true))
    GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  ASSERT_TRUE(video_stream::testing::make_video(*ffmpeg, "testsrc=s=256x128:d=1", "", tmp / "flat.mp4"));

  test::FileServer server;
  const std::string body = test::read_text(clip);
  // About four seconds on the wire, so that the download is seen on its way.
  server.serve("/clips/tour360.mp4", body,
               {.content_type = "video/mp4", .bytes_per_second = body.size() / 4});
  server.serve("/clips/flat.mp4", test::read_text(tmp / "flat.mp4"), {.content_type = "video/mp4"});
  test::ConnectionTrap trap("127.0.0.2");
  server.redirect("/hop", trap.url("/clip.mp4"));

  const fs::path data = tmp / "data";
  fs::create_directories(data);
  // yt-dlp reaches the loopback fake through the egress filter by a pinned test name.
  test::write_text(
      data / "config.json",
      nlohmann::json{{"rest_bind_address", "::1"},
                     {"test_resolve_overrides", {fmt::format("media.test:{}:127.0.0.1", server.port())}}}
          .dump());
  const auto room = wizard::three_wall_room_profile();
  ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room));
  test::RuntimeOptions options;
  options.env = {{"no_proxy", "*"}, {"NO_PROXY", "*"}};
  auto rt = test::RuntimeProcess::start(data, options);
  const auto port = rt.port();
  ASSERT_TRUE(rt.wait_until_serving()) << rt.console();
  const std::string key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];
  const auto job_of = [&](const std::string& id) {
    const auto r = test::http_call(port, "GET", "/api/v1/media/jobs/" + id, key);
    return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
  };
  const auto until_ended = [&](const std::string& id, std::vector<double>* progress) {
    nlohmann::json job;
    EXPECT_TRUE(test::wait_until(
        [&] {
          job = job_of(id);
          if (progress && job.is_object() && job["status"] == "downloading")
            progress->push_back(job["progress_percent"].get<double>());
          return job.is_object() && job["status"] != "queued" && job["status"] != "downloading";
        },
        120s))
        << rt.console();
    return job;
  };

  const std::string url = server.url_at("media.test", "/clips/tour360.mp4");
  const auto started =
      test::http_call(port, "POST", "/api/v1/youtube/download", key, R"({"url":")" + url + R"("})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const nlohmann::json queued = nlohmann::json::parse(started.body);
  EXPECT_EQ(queued["status"], "queued");
  const std::string id = queued["id"];
  std::vector<double> progress;
  const nlohmann::json done = until_ended(id, &progress);
  ASSERT_EQ(done["status"], "complete") << done.dump() << rt.console();
  EXPECT_EQ(done["progress_percent"], 100.0);
  EXPECT_NE(
      test::http_call(port, "GET", "/api/v1/media/jobs/" + id, key).body.find(R"("progress_percent":100.0)"),
      std::string::npos);
  std::vector<double> between;
  for (double p : progress)
    if (p > 0 && p < 100) between.push_back(p);
  ASSERT_GE(between.size(), 2u) << rt.console();
  EXPECT_TRUE(std::is_sorted(between.begin(), between.end()));
  EXPECT_LT(between.front(), between.back());
  // The folder goes once the job reads complete; its last line follows.
  EXPECT_TRUE(rt.wait_for_log(test::msg("Download complete: job " + id))) << rt.console();
  EXPECT_FALSE(fs::exists(data / "media" / "downloads" / id));

  const auto library =
      nlohmann::json::parse(test::http_call(port, "GET", "/api/v1/content", key).body)["items"];
  ASSERT_EQ(library.size(), 1u);
  EXPECT_EQ(library[0]["id"], done["content_id"]);
  EXPECT_EQ(library[0]["title"], "merged_output");
  EXPECT_EQ(stream_kinds(library[0]["local_path"].get<std::string>()),
            (std::vector<std::string>{"video", "audio"}));
  const auto files_before = media_files(data / "media");
  // The thumbnail is made from the downloaded picture while the merge runs: a 512x256 JPEG in
  // the thumbnails folder, the only file there.
  const fs::path thumbnail = library[0]["thumbnail_path"].get<std::string>();
  EXPECT_EQ(thumbnail.parent_path(), data / "media" / "thumbnails");
  EXPECT_EQ(test::read_text(thumbnail).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(media_files(data / "media" / "thumbnails"), std::vector<fs::path>{thumbnail});

  // The same address and quality through the other route: a new download, the same item.
  const auto again = test::http_call(port, "POST", "/api/v1/media/download", key,
                                     R"({"url":")" + url + R"(","quality":"best"})");
  ASSERT_EQ(again.status, 202u) << again.body;
  const std::string again_id = nlohmann::json::parse(again.body)["id"];
  const nlohmann::json reused = until_ended(again_id, nullptr);
  EXPECT_EQ(reused["status"], "complete") << reused.dump();
  EXPECT_EQ(reused["content_id"], done["content_id"]);
  EXPECT_EQ(media_files(data / "media"), files_before);
  EXPECT_EQ(media_files(data / "media" / "thumbnails"), std::vector<fs::path>{thumbnail});
  EXPECT_TRUE(rt.wait_for_log(test::msg("Download complete: job " + again_id))) << rt.console();
  EXPECT_FALSE(fs::exists(data / "temp" / "downloads" / again_id));

  // A clip without spherical metadata is refused and leaves nothing in the media folder.
  const auto flat = test::http_call(port, "POST", "/api/v1/media/download", key,
                                    R"({"url":")" + server.url_at("media.test", "/clips/flat.mp4") + R"("})");
  ASSERT_EQ(flat.status, 202u);
  const nlohmann::json refused = until_ended(nlohmann::json::parse(flat.body)["id"], nullptr);
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["progress_percent"], 0.0);
  EXPECT_TRUE(refused["error_message"].get<std::string>().starts_with("MISSING_SPHERICAL_METADATA"))
      << refused.dump();
  EXPECT_EQ(media_files(data / "media"), files_before);
  EXPECT_EQ(media_files(data / "media" / "thumbnails"), std::vector<fs::path>{thumbnail});

  // An address on this machine is refused at once; a pinned page that redirects there fails its
  // job with the egress filter's refusal. The trap sees no connection either way.
  const auto direct = test::http_call(port, "POST", "/api/v1/media/download", key,
                                      R"({"url":")" + trap.url("/clip.mp4") + R"("})");
  EXPECT_EQ(direct.status, 400u) << direct.body;
  EXPECT_NE(direct.body.find("INVALID_REQUEST"), std::string::npos) << direct.body;
  const auto hop = test::http_call(port, "POST", "/api/v1/youtube/download", key,
                                   R"({"url":")" + server.url_at("media.test", "/hop") + R"("})");
  ASSERT_EQ(hop.status, 202u) << hop.body;
  const nlohmann::json hop_job = until_ended(nlohmann::json::parse(hop.body)["id"], nullptr);
  EXPECT_EQ(hop_job["status"], "failed");
  EXPECT_EQ(hop_job["error_message"],
            "Download address refused: " + util::egress_refusal_text(trap.authority()))
      << hop_job.dump();
  EXPECT_EQ(trap.connections(), 0);

  // Deleting the item removes its files; a second delete finds nothing.
  const std::string content_id = done["content_id"];
  EXPECT_EQ(test::http_call(port, "DELETE", "/api/v1/media/" + content_id, key).status, 204u);
  EXPECT_FALSE(fs::exists(library[0]["local_path"].get<std::string>()));
  const auto gone = test::http_call(port, "DELETE", "/api/v1/media/" + content_id, key);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"({"error":{"code":"CONTENT_NOT_FOUND","message":"Content not found"}})");

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0) << rt.console();
}

}  // namespace
}  // namespace ostrel
