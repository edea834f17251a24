// The real program: uploads through curl's multipart form (a 360 clip, a repeat, the refusals)
// and the watch folder taking in a dropped picture, each ending in library.json.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/content.h"
#include "platform/process.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/media_fixtures.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CurlAnswer {
  unsigned status = 0;
  std::string body;
};

// curl -F with each form entry, against the running program.
CurlAnswer curl_upload(const test::RuntimeProcess& rt, const std::string& key,
                       const std::vector<std::string>& form, const fs::path& out) {
  std::vector<std::string> args{
      "-s", "-o", out.string(), "-w", "%{http_code}", "-H", "Authorization: Bearer " + key};
  for (const auto& f : form) args.insert(args.end(), {"-F", f});
  args.push_back(fmt::format("http://127.0.0.1:{}/api/v1/content/upload", rt.port()));
  auto run = platform::run_process("curl", args);
  if (!run || !run->success()) return {};
  return {static_cast<unsigned>(std::stoul(run->stdout_text)), test::read_text(out)};
}

std::string error_message(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  return doc.is_object() && doc.contains("error") ? doc["error"].value("message", "")
                                                  : "(no envelope) " + body;
}

bool folder_empty(const fs::path& dir) { return fs::is_empty(dir); }

TEST(UploadRuntime, UploadsAndTheWatchFolderEndInTheLibrary) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(ffmpeg) || !fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  if (!video_stream::testing::find_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path drop = tmp / "drop";
  fs::create_directories(drop / "sub");
  fs::create_directories(data);
  test::write_text(
      data / "config.json",
      nlohmann::json{{"rest_bind_address", "::1"}, {"media_watch_directory", drop.string()}}.dump());
  const auto room = wizard::three_wall_room_profile();
  ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room)
                  .has_value());

  const fs::path tour = tmp / "Tour.MP4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=2", "", tour,
                                                {"-f", "mp4", "-metadata:s:v:0", "handler_name=Tour 360"}));
  const fs::path flat = tmp / "flat.mp4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=1", "", flat));
  // An ordinary 30 fps clip: its MP4 time base is 1/15360, which holds "360" and nothing else.
  const fs::path flat30 = tmp / "flat30.mp4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=1:r=30", "", flat30));
  test::write_text(tmp / "big.bin", std::string(3 * 1024 * 1024, 'b'));

  test::RuntimeOptions options;
  options.env = {{"OSTREL_TEST_UPLOAD_LIMIT_BYTES", std::to_string(2 * 1024 * 1024)}};
  auto rt = test::RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log("Runtime started", 60s)) << rt.console();
  const std::string key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];
  const fs::path out = tmp / "answer";
  const auto library = [&] { return content::load_media_library(data).items; };

  // A 2:1 clip with the 360 tag: 201, titled by its file name, nothing left in temp/downloads.
  const auto created = curl_upload(rt, key, {"file=@" + tour.string()}, out);
  ASSERT_EQ(created.status, 201u) << created.body << rt.console();
  const auto item = content::content_item_from_text(created.body);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->title, "Tour.MP4");
  EXPECT_EQ(item->type, content::ContentType::Video360);
  EXPECT_EQ(test::read_text(item->local_path), test::read_text(tour));
  // The digest taken while the body was written is that of the whole file.
  const auto digest = platform::run_process("sha256sum", {"--", tour.string()});
  ASSERT_TRUE(digest && digest->success());
  EXPECT_EQ(item->source_id, digest->stdout_text.substr(0, 64));
  EXPECT_EQ(library(), std::vector<content::ContentItem>{*item});
  EXPECT_TRUE(folder_empty(data / "temp" / "downloads"));

  // The same file again: 409 with the first item; the library keeps one item and one copy.
  const auto repeat = curl_upload(rt, key, {"file=@" + tour.string(), R"(metadata={"title":"Other"})"}, out);
  EXPECT_EQ(repeat.status, 409u) << repeat.body;
  EXPECT_EQ(repeat.body, created.body);
  EXPECT_EQ(library().size(), 1u);

  struct Refusal {
    std::vector<std::string> form;
    unsigned status;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"file=@" + tour.string(), "file=@" + flat.string()},
       400,
       "Upload must include exactly one file field"},
      {{R"(metadata={"title":"x"})"}, 400, "No file field in upload"},
      {{"file=@" + flat.string()},
       422,
       "Registration failed: MISSING_SPHERICAL_METADATA: video lacks spherical projection metadata"},
      {{"file=@" + flat30.string()},
       422,
       "Registration failed: MISSING_SPHERICAL_METADATA: video lacks spherical projection metadata"},
      {{"file=@" + (tmp / "big.bin").string()}, 400, "Upload is too large (max 8 GiB)"},
      {{R"(metadata={"initial_yaw_offset":1e39})", "file=@" + tour.string()},
       400,
       "Invalid upload metadata: "},
  };
  for (const auto& r : refusals) {
    const auto got = curl_upload(rt, key, r.form, out);
    EXPECT_EQ(got.status, r.status) << r.message << ": " << got.body;
    EXPECT_TRUE(error_message(got.body).starts_with(r.message)) << got.body;
    EXPECT_TRUE(folder_empty(data / "temp" / "downloads")) << r.message;
    // Only the first item's thumbnail: a refused file's thumbnail, made beside its probe, is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "media" / "thumbnails"), fs::directory_iterator{}),
              1)
        << r.message;
  }
  EXPECT_EQ(library().size(), 1u);

  // The watch folder: a GIF and a picture in a sub-folder are never taken; a 2:1 JPEG joins the
  // library under its stem within the debounce and a scan or two.
  test::write_jpeg(drop / "sub" / "inner.jpg", 512, 256);
  test::write_jpeg(drop / "skip.gif", 512, 256);
  test::write_jpeg(drop / "Harbour View.jpg", 512, 256);
  ASSERT_TRUE(test::wait_until([&] { return library().size() == 2; }, 60s)) << rt.console();
  EXPECT_EQ(library()[1].title, "Harbour View");
  EXPECT_EQ(library()[1].type, content::ContentType::PanoramicImage);
  EXPECT_TRUE(fs::exists(drop / "Harbour View.jpg"));
  EXPECT_TRUE(rt.wait_for_log("Folder watch: ingesting " + (drop / "Harbour View.jpg").string()));
  EXPECT_EQ(rt.console().find("inner.jpg"), std::string::npos);
  EXPECT_EQ(rt.console().find("skip.gif"), std::string::npos);

  const auto stop = test::http_call(rt.port(), "POST", "/api/v1/shutdown", key);
  EXPECT_EQ(stop.status, 202u) << stop.body;
  EXPECT_EQ(rt.wait_exit(), 0);
}

// ffprobe gone while the program runs: the upload is refused naming the tool, with no path of
// this machine in the answer, and nothing is kept.
TEST(UploadRuntime, AMissingFfprobeIsNamedWithoutWhereTheToolsAre) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(ffmpeg) || !fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  if (!video_stream::testing::find_on_path("curl")) GTEST_SKIP() << "curl is not installed";
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path tools = tmp / "tools";
  fs::create_directories(data);
  fs::create_directories(tools);
  fs::create_symlink(ffmpeg, tools / "ffmpeg");
  fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe");
  test::write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  const fs::path clip = tmp / "Tour.MP4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=1", "", clip));

  test::RuntimeOptions options;
  options.env = {{"PATH", tools.string() + ":/usr/bin:/bin"}};
  auto rt = test::RuntimeProcess::start(data, options);
  ASSERT_TRUE(rt.wait_for_log("Runtime started", 60s)) << rt.console();
  fs::remove(tools / "ffprobe");
  const std::string key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];
  const auto refused = curl_upload(rt, key, {"file=@" + clip.string()}, tmp / "answer");
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_EQ(error_message(refused.body), "Registration failed: failed to run ffprobe") << refused.body;
  EXPECT_EQ(refused.body.find(tmp.path().string()), std::string::npos) << refused.body;
  EXPECT_TRUE(content::load_media_library(data).items.empty());
  EXPECT_TRUE(folder_empty(data / "temp" / "downloads"));
  EXPECT_TRUE(rt.wait_for_log("failed to run ffprobe at " + (tools / "ffprobe").string(), 5s))
      << rt.console();
}

}  // namespace
}  // namespace ostrel
