// Ingest of one file into a library item: the picture and video rules with the copy, the
// fingerprint and the thumbnail; the Lanczos3 resize behind picture thumbnails.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "image/image.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/process.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

namespace ostrel::media_pipeline {
namespace {
namespace fs = std::filesystem;

std::vector<std::uint8_t> file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256sum(const fs::path& file) {
  auto run = platform::run_process("sha256sum", {"--", file.string()});
  if (!run || !run->success()) return "sha256sum failed";
  return run->stdout_text.substr(0, 64);
}

std::size_t count_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

struct Folders {
  test::TempDir tmp;
  fs::path media = tmp / "media";
  fs::path thumbs = tmp / "media" / "thumbnails";
  Folders() { fs::create_directories(thumbs); }
};

TEST(Ingest, EquirectangularPictureIsCopiedFingerprintedAndThumbnailed) {
  Folders f;
  const fs::path source = f.tmp / "Harbour.png";
  test::write_bytes(source, test::encode_png(test::solid_rgba(3840, 1920, {10, 200, 30, 255}), 3840, 1920));

  auto item = ingest_media_file(source, f.media, f.thumbs, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->type, content::ContentType::PanoramicImage);
  EXPECT_EQ(item->title, "Harbour");
  EXPECT_EQ(item->quality, "4k");
  EXPECT_EQ(item->width, 3840u);
  EXPECT_EQ(item->height, 1920u);
  EXPECT_FALSE(item->duration_seconds);
  EXPECT_EQ(item->file_size_bytes, fs::file_size(source));
  EXPECT_EQ(item->source_id, sha256sum(source));
  EXPECT_EQ(fs::path(item->local_path), f.media / (item->id.to_string() + ".png"));
  EXPECT_EQ(file_bytes(item->local_path), file_bytes(source));
  EXPECT_TRUE(fs::exists(source));

  ASSERT_TRUE(item->thumbnail_path);
  EXPECT_EQ(fs::path(*item->thumbnail_path).parent_path(), f.thumbs);
  EXPECT_EQ(fs::path(*item->thumbnail_path).extension(), ".jpg");
  auto thumb = image::decode_image_file(*item->thumbnail_path);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->width, 512u);
  EXPECT_EQ(thumb->height, 256u);
  EXPECT_NEAR(thumb->rgba[0], 10, 4);
  EXPECT_NEAR(thumb->rgba[1], 200, 4);

  // A byte-identical second file: the same fingerprint, a new id and a copy of its own.
  fs::copy_file(source, f.tmp / "again.png");
  auto again = ingest_media_file(f.tmp / "again.png", f.media, f.thumbs, std::nullopt, "Given", false);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->source_id, item->source_id);
  EXPECT_NE(again->id, item->id);
  EXPECT_EQ(again->title, "Given");
  EXPECT_EQ(count_files(f.media), 2u);
}

TEST(Ingest, HandedOverSourceIsMovedWithItsDigest) {
  // A source given up with its digest becomes the copy itself: not read again, gone from its
  // old name, the digest as given.
  Folders f;
  const fs::path source = f.tmp / "upload-1.png";
  test::write_bytes(source, test::encode_png(test::solid_rgba(1024, 512, {90, 20, 30, 255}), 1024, 512));
  const auto bytes = file_bytes(source);
  const std::string digest = sha256sum(source);
  auto item =
      ingest_media_file(HandedOverSource{source, digest}, f.media, f.thumbs, std::nullopt, "Given", false);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->source_id, digest);
  EXPECT_EQ(fs::path(item->local_path), f.media / (item->id.to_string() + ".png"));
  EXPECT_EQ(file_bytes(item->local_path), bytes);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(item->file_size_bytes, bytes.size());
  EXPECT_TRUE(item->thumbnail_path);
}

TEST(Ingest, AHandedOverSourceTheProbeRefusesLeavesNoThumbnail) {
  // Its thumbnail is made beside the probe: a refusal drops it, and the source is not moved.
  Folders f;
  const fs::path source = f.tmp / "upload-2.jpg";
  test::write_jpeg(source, 1920, 1080);
  auto item = ingest_media_file(HandedOverSource{source, sha256sum(source)}, f.media, f.thumbs, std::nullopt,
                                "Flat", false);
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().starts_with("ASPECT_RATIO_MISMATCH")) << item.error();
  EXPECT_EQ(count_files(f.media), 0u);
  EXPECT_EQ(count_files(f.thumbs), 0u);
  EXPECT_TRUE(fs::exists(source));
}

TEST(Ingest, AspectRuleRefusesWithoutCopyingUnlessOverridden) {
  Folders f;
  test::write_jpeg(f.tmp / "flat.jpg", 1920, 1080);
  auto flat = ingest_media_file(f.tmp / "flat.jpg", f.media, f.thumbs, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), "ASPECT_RATIO_MISMATCH: Image aspect ratio 1.78:1 is not ~2:1 equirectangular");
  EXPECT_EQ(count_files(f.media), 0u);
  EXPECT_EQ(count_files(f.thumbs), 0u);

  auto forced = ingest_media_file(f.tmp / "flat.jpg", f.media, f.thumbs, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_EQ(forced->quality, "1080p");
  EXPECT_TRUE(forced->thumbnail_path);

  struct Case {
    int w, h;
    bool passes;
  };
  for (const auto& c : {Case{2200, 1000, false}, Case{2199, 1000, true}}) {
    const fs::path file = f.tmp / ("r" + std::to_string(c.w) + ".jpg");
    test::write_jpeg(file, c.w, c.h);
    auto got = ingest_media_file(file, f.media, f.thumbs, std::nullopt, std::nullopt, false);
    EXPECT_EQ(got.has_value(), c.passes) << c.w << "x" << c.h;
  }

  auto missing = ingest_media_file(f.tmp / "gone.jpg", f.media, f.thumbs, std::nullopt, std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Ingest, VideosNeedSphericalMetadataAndKeepTheirExtensionsCase) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(ffmpeg) || !fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  Folders f;
  const fs::path flat = f.tmp / "flat.mp4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=2", "", flat));
  auto refused = ingest_media_file(flat, f.media, f.thumbs, ffmpeg, std::nullopt, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "MISSING_SPHERICAL_METADATA: video lacks spherical projection metadata");
  EXPECT_EQ(count_files(f.media), 0u);

  const fs::path tagged = f.tmp / "clip.MP4";
  ASSERT_TRUE(video_stream::testing::make_video(ffmpeg, "testsrc=s=256x128:d=2", "", tagged,
                                                {"-metadata:s:v:0", "handler_name=Tour 360"}));
  EXPECT_EQ(ingest_media_file(tagged, f.media, f.thumbs, std::nullopt, std::nullopt, false).error(),
            "FFMPEG_NOT_FOUND");
  auto item = ingest_media_file(tagged, f.media, f.thumbs, ffmpeg, std::nullopt, false);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ(item->type, content::ContentType::Video360);
  EXPECT_EQ(item->title, "clip");
  EXPECT_EQ(item->codec, "h264");
  EXPECT_EQ(item->quality, "720p");
  EXPECT_EQ(fs::path(item->local_path).extension(), ".MP4");
  ASSERT_TRUE(item->duration_seconds);
  EXPECT_NEAR(*item->duration_seconds, 2.0, 0.1);
  ASSERT_TRUE(item->thumbnail_path);
  auto thumb = image::decode_image_file(*item->thumbnail_path);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->width, 512u);
  EXPECT_EQ(thumb->height, 256u);

  // ffmpeg that cannot write the thumbnail: the ingest still succeeds, without one.
  const fs::path bin = f.tmp / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
  video_stream::testing::write_script(bin / "ffmpeg", "exit 1\n");
  auto no_thumb = ingest_media_file(tagged, f.media, f.thumbs, bin / "ffmpeg", std::nullopt, false);
  ASSERT_TRUE(no_thumb) << no_thumb.error();
  EXPECT_FALSE(no_thumb->thumbnail_path);
  EXPECT_EQ(count_files(f.thumbs), 1u);
}

// A stop while ffmpeg makes a video's thumbnail ends ffmpeg at once: no thumbnail, and the caller
// does not wait for ffmpeg's own end (this one would write its picture after 20 s).
TEST(Thumbnail, AStopEndsTheVideoThumbnailsFfmpeg) {
  Folders f;
  const fs::path bin = f.tmp / "bin";
  fs::create_directories(bin);
  const std::string pid_file = (bin / "pid").string();
  const fs::path ffmpeg = video_stream::testing::write_script(
      bin / "ffmpeg", "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                          "\nsleep 20\nfor a; do f=$a; done\necho x > \"$f\"\n");
  test::write_text(f.tmp / "clip.mp4", "clip");
  std::optional<std::string> made = "not yet";
  std::jthread maker([&](std::stop_token stop) {
    made = generate_video_thumbnail(f.tmp / "clip.mp4", f.thumbs, ffmpeg, std::move(stop));
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(bin / "pid") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(bin / "pid"));
  const int pid = std::stoi(test::read_text(bin / "pid"));
  maker.request_stop();
  maker.join();
  EXPECT_EQ(made, std::nullopt);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // ended and reaped
  EXPECT_EQ(count_files(f.thumbs), 0u);
}

TEST(Lanczos3Resize, KeepsFlatAreasExactAndFiltersDetail) {
  // A flat picture stays flat, shrunk or stretched.
  const auto flat = test::solid_rgba(300, 100, {40, 80, 160, 255});
  for (const image::ImageSize to : {image::ImageSize{512, 256}, image::ImageSize{64, 32}}) {
    const auto out = image::resize_rgba_lanczos3(flat, {300, 100}, to);
    ASSERT_EQ(out.size(), std::size_t{to.width} * to.height * 4);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 40);
      ASSERT_EQ(out[i + 2], 160);
    }
  }
  // One-pixel stripes shrunk eight times average out to grey away from the (clamped) edges, with
  // no aliasing into bands...
  std::vector<std::uint8_t> stripes(256 * 16 * 4, 255);
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 256; x += 2)
      for (int c = 0; c < 3; ++c) stripes[(y * 256 + x) * 4 + c] = 0;
  const auto grey = image::resize_rgba_lanczos3(stripes, {256, 16}, {32, 2});
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 2; x < 30; ++x) EXPECT_NEAR(grey[(y * 32 + x) * 4], 128, 3) << x;
  // ...while a sharp edge stretched keeps its overshoot-free ends and a steep middle.
  std::vector<std::uint8_t> edge(8 * 1 * 4, 255);
  for (std::uint32_t x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) edge[x * 4 + c] = 0;
  const auto wide = image::resize_rgba_lanczos3(edge, {8, 1}, {64, 1});
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[63 * 4], 255);
  EXPECT_LT(wide[24 * 4], 40);
  EXPECT_GT(wide[40 * 4], 215);

  // A stopped resize (the program is shutting down) gives up with an empty result.
  std::stop_source stopping;
  stopping.request_stop();
  EXPECT_TRUE(image::resize_rgba_lanczos3(flat, {300, 100}, {512, 256}, stopping.get_token()).empty());
}

}  // namespace
}  // namespace ostrel::media_pipeline
