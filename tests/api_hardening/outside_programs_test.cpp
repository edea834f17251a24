// The outside media programs read only the file they are given: a library file that is really
// a playlist or a concat list naming other files on this machine is refused, never followed.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "media_pipeline/media_pipeline.h"
#include "platform/process.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "tool_args/tool_args.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;

TEST(OutsidePrograms, AFileThatNamesOtherFilesIsNotFollowed) {
  const auto ffmpeg = video_stream::testing::find_ffmpeg_with_ffprobe();
  if (!ffmpeg) GTEST_SKIP() << video_stream::testing::kNoFfmpegReason;
  test::TempDir tmp;
  // A real video beside the disguised files: what they would make the probe open.
  ASSERT_TRUE(video_stream::testing::make_video(*ffmpeg, "testsrc=s=256x128:d=1:r=5", "", tmp / "other.mkv"));
  const struct {
    const char* name;
    std::string text;
  } disguised[] = {
      {"hls playlist", "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:1.0,\nother.mkv\n#EXT-X-ENDLIST\n"},
      {"concat list", "ffconcat version 1.0\nfile other.mkv\n"},
  };
  const fs::path ffprobe = tool_args::ffprobe_path_for(*ffmpeg);
  for (const auto& c : disguised) {
    SCOPED_TRACE(c.name);
    const fs::path upload = tmp / "upload.mp4";
    { std::ofstream(upload, std::ios::binary | std::ios::trunc) << c.text; }
    auto probed = media_pipeline::probe_video_file(upload, true, *ffmpeg, true);
    EXPECT_FALSE(probed) << "probed " << probed->width << "x" << probed->height;
    // The probe command itself: it fails, and names no stream of the other file.
    const auto input = tool_args::MediaInput::check(upload.string()).value();
    auto run = platform::run_process(ffprobe.string(), tool_args::probe_video(input), {});
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->success());
    EXPECT_EQ(run->stdout_text.find("\"width\": 256"), std::string::npos) << run->stdout_text;
  }
  // The real video itself still probes with the same command line.
  const auto real = tool_args::MediaInput::check((tmp / "other.mkv").string()).value();
  auto run = platform::run_process(ffprobe.string(), tool_args::probe_video(real), {});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success()) << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("\"width\": 256"), std::string::npos) << run->stdout_text;
}

}  // namespace
}  // namespace ostrel::api
