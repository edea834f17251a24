// A finished download's job folder: the merge's choice of files (fake ffprobe and ffmpeg that
// record what they were asked), the file the registration takes, and the registration itself
// with the real programs, a repeated address reusing the first item.
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.h"
#include "config/data_folder.h"
#include "content/content.h"
#include "media_pipeline/media_pipeline.h"
#include "runtime/media_ingest.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "tool_args/media_input.h"

namespace ostrel {
namespace {
namespace fs = std::filesystem;
using video_stream::testing::read_lines;
using video_stream::testing::write_script;

void write_size(const fs::path& file, std::size_t bytes) {
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

// ffprobe answers by the file name (".m4a" is audio, "skip" fails, others are video) and notes
// each file it was asked about in "probed"; ffmpeg records its arguments and writes its last one.
fs::path fake_tools(const fs::path& dir) {
  fs::create_directories(dir);
  write_script(dir / "ffprobe",
               "for a; do f=$a; done\n"
               "echo \"$f\" >> \"" +
                   (dir / "probed").string() +
                   "\"\n"
                   "case \"$f\" in *skip*) exit 1;; *.m4a) t=audio;; *) t=video;; esac\n"
                   "echo \"{\\\"streams\\\":[{\\\"codec_type\\\":\\\"$t\\\"}]}\"\n");
  return write_script(dir / "ffmpeg", "printf '%s\\n' \"$@\" > \"" + (dir / "args").string() +
                                          "\"\nfor a; do f=$a; done\n: > \"$f\"\n");
}

TEST(DownloadMerge, TakesTheLargestVideoAndAudioFiles) {
  test::TempDir tmp;
  const fs::path ffmpeg = fake_tools(tmp / "bin");
  const fs::path job = tmp / "job";
  fs::create_directories(job / "abc.f999.mp4");  // a folder is not a candidate
  write_size(job / "abc.f137.mp4", 100);
  write_size(job / "abc.f140.m4a", 50);
  write_size(job / "abc.mp4", 200);
  write_size(job / "notes.txt", 900);
  write_size(job / "skip.mkv", 900);

  ASSERT_TRUE(media_pipeline::merge_spherical_download(job, ffmpeg));
  const std::string j = job.string();
  EXPECT_EQ(read_lines(tmp / "bin" / "args"), (std::vector<std::string>{"-y",
                                                                        "-protocol_whitelist",
                                                                        "file,pipe",
                                                                        "-format_whitelist",
                                                                        std::string(tool_args::kLocalFormats),
                                                                        "-i",
                                                                        j + "/abc.mp4",
                                                                        "-protocol_whitelist",
                                                                        "file,pipe",
                                                                        "-format_whitelist",
                                                                        std::string(tool_args::kLocalFormats),
                                                                        "-i",
                                                                        j + "/abc.f140.m4a",
                                                                        "-map",
                                                                        "0:v:0",
                                                                        "-map",
                                                                        "1:a:0",
                                                                        "-c",
                                                                        "copy",
                                                                        "-strict",
                                                                        "unofficial",
                                                                        j + "/merged_output.mp4"}));
  EXPECT_EQ(media_pipeline::find_download_media_file(job), job / "merged_output.mp4");

  // Without the merged file the registration takes the largest media file that is no format part.
  fs::remove(job / "merged_output.mp4");
  EXPECT_EQ(media_pipeline::find_download_media_file(job), job / "skip.mkv");
  fs::remove(job / "skip.mkv");
  EXPECT_EQ(media_pipeline::find_download_media_file(job), job / "abc.mp4");
  EXPECT_TRUE(media_pipeline::is_format_part("abc.f137.mp4"));
  EXPECT_FALSE(media_pipeline::is_format_part("abc.mp4"));
  EXPECT_FALSE(media_pipeline::is_format_part("abc.f.mp4"));
  EXPECT_FALSE(media_pipeline::is_format_part("abc.f13x.mp4"));

  // A single file with picture and sound keeps its sound: its own first audio stream, when any.
  const fs::path single = tmp / "single";
  fs::create_directories(single);
  write_size(single / "abc.mp4", 10);
  ASSERT_TRUE(media_pipeline::merge_spherical_download(single, ffmpeg));
  const auto single_args = read_lines(tmp / "bin" / "args");
  const std::vector<std::string> maps(single_args.end() - 10, single_args.end() - 5);
  EXPECT_EQ(maps,
            (std::vector<std::string>{single.string() + "/abc.mp4", "-map", "0:v:0", "-map", "0:a:0?"}));

  const fs::path audio_only = tmp / "audio";
  fs::create_directories(audio_only);
  write_size(audio_only / "abc.f140.m4a", 50);
  EXPECT_EQ(media_pipeline::merge_spherical_download(audio_only, ffmpeg).error(),
            "download produced no video stream");
  EXPECT_EQ(media_pipeline::merge_spherical_download(tmp / "none", ffmpeg).error(),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(media_pipeline::find_download_media_file(audio_only));
}

TEST(DownloadMerge, KindsAskedWhileYtdlpRanStandForFilesUnchangedSince) {
  test::TempDir tmp;
  const fs::path ffmpeg = fake_tools(tmp / "bin");
  const fs::path job = tmp / "job";
  fs::create_directories(job);
  write_size(job / "abc.f137.mp4", 100);
  write_size(job / "abc.f140.m4a", 50);
  // Asked early: the picture's file as it stands, and the sound's file before it grew.
  auto picture = media_pipeline::stamp_file(job / "abc.f137.mp4");
  ASSERT_TRUE(picture);
  auto early_picture = media_pipeline::probe_stream_kind(*picture, ffmpeg);
  ASSERT_TRUE(early_picture);
  EXPECT_EQ(early_picture->kind, "video");
  auto sound = media_pipeline::stamp_file(job / "abc.f140.m4a");
  ASSERT_TRUE(sound);
  sound->kind = "video";  // a stale answer that must not be taken
  write_size(job / "abc.f140.m4a", 60);
  EXPECT_FALSE(media_pipeline::stamp_file(job / "missing.mp4"));
  fs::remove(tmp / "bin" / "probed");

  std::vector<media_pipeline::FileStreamKind> kinds{*early_picture, *sound};
  auto streams = media_pipeline::pick_download_streams(job, ffmpeg, kinds);
  ASSERT_TRUE(streams) << streams.error();
  EXPECT_EQ(streams->video, job / "abc.f137.mp4");
  EXPECT_EQ(streams->audio, job / "abc.f140.m4a");
  EXPECT_EQ(read_lines(tmp / "bin" / "probed"), std::vector<std::string>{(job / "abc.f140.m4a").string()});
  ASSERT_EQ(kinds.size(), 2u);
  for (const auto& k : kinds) EXPECT_EQ(k.kind, k.path.extension() == ".m4a" ? "audio" : "video") << k.path;
}

TEST(DownloadMerge, AThumbnailShowsThePickedPictureFromItsOwnFileOrItsOneFormatFile) {
  const fs::path j = "/j";
  const auto kind = [&](const char* name, const char* k) {
    return media_pipeline::FileStreamKind{j / name, 1, {}, k};
  };
  const std::vector<media_pipeline::FileStreamKind> one_picture = {
      kind("abc.f137.mp4", "video"), kind("abc.f140.m4a", "audio"), kind("abc.mp4", "video")};
  std::vector<media_pipeline::FileStreamKind> two_pictures = one_picture;
  two_pictures.push_back(kind("abc.f248.webm", "video"));
  struct Case {
    fs::path source, video;
    const std::vector<media_pipeline::FileStreamKind>& kinds;
    bool same;
  };
  const std::vector<Case> cases = {
      {j / "abc.mp4", j / "abc.mp4", one_picture, true},
      {j / "abc.f137.mp4", j / "abc.f137.mp4", one_picture, true},
      {j / "abc.f137.mp4", j / "abc.mp4", one_picture, true},   // yt-dlp's merge of it
      {j / "abc.f140.m4a", j / "abc.mp4", one_picture, false},  // the sound's file
      {j / "abd.f137.mp4", j / "abc.mp4", one_picture, false},  // another video id
      {j / "abc.f137.mp4", j / "abc.f248.webm", two_pictures, false},
      {j / "abc.f137.mp4", j / "abc.mp4", two_pictures, false},  // which one was merged is unknown
      {"/k/abc.f137.mp4", j / "abc.mp4", one_picture, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(media_pipeline::shows_same_picture(c.source, c.video, c.kinds), c.same)
        << c.source << " for " << c.video;
}

TEST(DownloadRegistration, RepeatedAddressAndQualityReusesTheFirstItem) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(ffmpeg) || !fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir tmp;
  const auto paths = config::DataPaths::from_data_dir(tmp / "data");
  ASSERT_TRUE(config::prepare_data_folder(paths));
  auto state = runtime::make_shared_state(config::Config{}, paths, config::RuntimeMode::Standalone);
  state.with_write([&](runtime::SharedState& s) { s.tools.ffmpeg = ffmpeg; });
  const fs::path clip = tmp / "clip.mp4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=2", "", clip,
                                                {"-metadata:s:v:0", "handler_name=Tour 360"}));
  const auto job_with_clip = [&](const std::string& name) {
    const fs::path job = tmp / name;
    fs::create_directories(job);
    fs::copy_file(clip, job / "merged_output.mp4");
    return job;
  };
  const std::string url = "https://www.youtube.com/watch?v=abc";
  const auto library = [&] {
    return state.with_read([](const runtime::SharedState& s) { return s.library; });
  };

  const auto first =
      runtime::register_downloaded_media(job_with_clip("job1"), paths.media_dir, url, "best", state, true);
  ASSERT_TRUE(first);
  ASSERT_EQ(library().size(), 1u);
  const content::ContentItem item = library()[0];
  EXPECT_EQ(item.id, *first);
  EXPECT_EQ(item.title, "merged_output");
  EXPECT_EQ(item.source_id, url);
  EXPECT_EQ(item.source_url, url);
  EXPECT_EQ(item.quality, "best");
  EXPECT_TRUE(item.loop);
  EXPECT_EQ(item.type, content::ContentType::Video360);
  EXPECT_EQ(fs::path(item.local_path), paths.media_dir / (first->to_string() + ".mp4"));
  EXPECT_TRUE(item.thumbnail_path && fs::exists(*item.thumbnail_path));
  EXPECT_EQ(content::load_media_library(paths.data_dir).items, library());

  const auto count = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) ++n;
    return n;
  };
  const auto again =
      runtime::register_downloaded_media(job_with_clip("job2"), paths.media_dir, url, "best", state, false);
  EXPECT_EQ(again, first);
  EXPECT_EQ(library().size(), 1u);
  EXPECT_EQ(count(paths.media_dir), 1u);
  EXPECT_EQ(count(paths.thumbnails_dir), 1u);
  // The new copy went back into its job folder, which the job removes after its answer.
  EXPECT_EQ(count(tmp / "job2"), 1u);

  const auto other =
      runtime::register_downloaded_media(job_with_clip("job3"), paths.media_dir, url, "4k", state, false);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  EXPECT_EQ(library().size(), 2u);

  // A flat download is refused: its moved file is deleted again and the thumbnail made while it
  // was probed goes too.
  ASSERT_EQ(count(paths.thumbnails_dir), 2u);
  const fs::path flat_job = tmp / "job4";
  fs::create_directories(flat_job);
  ASSERT_TRUE(
      video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=2", "", flat_job / "merged_output.mp4"));
  EXPECT_FALSE(
      runtime::register_downloaded_media(flat_job, paths.media_dir, url + "2", "best", state, false));
  EXPECT_EQ(count(paths.media_dir), 2u);
  EXPECT_EQ(count(paths.thumbnails_dir), 2u);
}

}  // namespace
}  // namespace ostrel
