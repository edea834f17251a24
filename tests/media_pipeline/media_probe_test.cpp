// The media checks of ingest: extension tests, quality labels, the number and spherical rules
// over ffprobe's JSON, a picture's header with the 2:1 rule, and ffprobe runs (fake programs for
// the failures, the real one on a generated clip).
#include <gtest/gtest.h>

#include <fstream>

#include "media_pipeline/media_pipeline.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

namespace ostrel::media_pipeline {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A PNG of which only the signature and the header chunk exist: enough for a header read.
void write_png_header(const fs::path& file, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  test::write_bytes(file, b);
}

// A fake ffprobe beside a fake ffmpeg path: prints `stdout_json` and exits with `status`.
fs::path fake_ffmpeg(const test::TempDir& tmp, const std::string& stdout_json, int status = 0,
                     const std::string& stderr_text = "") {
  const fs::path dir = tmp / "bin";
  fs::create_directories(dir);
  std::ofstream(dir / "ffprobe") << "#!/bin/sh\ncat <<'EOF'\n"
                                 << stdout_json << "\nEOF\nprintf '%s' '" << stderr_text << "' >&2\nexit "
                                 << status << "\n";
  fs::permissions(dir / "ffprobe", fs::perms::owner_all);
  return dir / "ffmpeg";
}

TEST(MediaChecks, ExtensionsAndQualityLabels) {
  struct Ext {
    const char* path;
    bool video, supported;
  };
  for (const auto& c : {Ext{"a.mp4", true, true}, Ext{"clip.MP4", true, true}, Ext{"x.webm", true, true},
                        Ext{"x.MKV", true, true}, Ext{"x.avi", true, true}, Ext{"x.mov", true, true},
                        Ext{"p.JPG", false, true}, Ext{"p.jpeg", false, true}, Ext{"p.png", false, true},
                        Ext{"p.bmp", false, true}, Ext{"p.tiff", false, true}, Ext{"p.webp", false, true},
                        Ext{"p.tif", false, false}, Ext{"p.gif", false, false}, Ext{".mp4", false, false},
                        Ext{"mp4", false, false}, Ext{"dir/..", false, false}, Ext{"dir/", false, false},
                        Ext{"a.b.mp4", true, true}}) {
    EXPECT_EQ(is_video_path(c.path), c.video) << c.path;
    EXPECT_EQ(is_supported_media_path(c.path), c.supported) << c.path;
  }
  struct Label {
    std::uint32_t width;
    const char* label;
  };
  for (const auto& c : {Label{0, "720p"}, Label{1280, "720p"}, Label{1281, "1080p"}, Label{1920, "1080p"},
                        Label{3840, "4k"}, Label{7680, "8k"}, Label{7681, "original"}})
    EXPECT_EQ(resolution_label(c.width), c.label) << c.width;
}

TEST(MediaChecks, NumbersAndSphericalStrings) {
  struct U32 {
    json value;
    std::optional<std::uint32_t> expected;
  };
  const U32 numbers[] = {{3840, 3840u},
                         {"3840", 3840u},
                         {"+7", 7u},
                         {4294967295ull, 4294967295u},
                         {4294967296ull, {}},
                         {"4294967296", {}},
                         {3840.0, {}},
                         {-1, {}},
                         {"", {}},
                         {"+", {}},
                         {"12a", {}},
                         {" 12", {}},
                         {nullptr, {}},
                         {true, {}}};
  for (const auto& c : numbers) EXPECT_EQ(json_value_to_u32(c.value), c.expected) << c.value.dump();

  EXPECT_TRUE(find_spherical_side_data(json::parse(
      R"({"side_data_list":[{"side_data_type":"Spherical Mapping","projection":"equirectangular"}]})")));
  EXPECT_TRUE(find_spherical_side_data(json::parse(R"({"tags":{"title":"Tour 360"}})")));
  EXPECT_TRUE(find_spherical_side_data(json::parse(R"([[{"x":"CUBEMAP"}]])")));
  EXPECT_TRUE(find_spherical_side_data(json::parse(R"({"tags":{"handler_name":"360 camera"}})")));
  EXPECT_FALSE(find_spherical_side_data(json::parse(R"({"spherical":true,"equirect":1,"360":null})")));
  EXPECT_FALSE(find_spherical_side_data(json::parse(R"({"codec_name":"h264","width":1920})")));
  // Numbers and times written as text say nothing of the projection, at any depth and in
  // Matroska's statistics tags.
  for (const char* flat : {R"({"time_base":"1/15360","codec_name":"h264"})", R"({"duration":"360.5"})",
                           R"({"r_frame_rate":"360/1","avg_frame_rate":"3600/120"})",
                           R"({"bit_rate":"1360000","nb_frames":"360","start_time":"0.360000"})",
                           R"({"tags":{"DURATION-eng":"00:00:12.360000000","BPS":"113600"}})",
                           R"({"tags":{"creation_time":"2024-05-01T10:00:00.360000Z"}})"})
    EXPECT_FALSE(find_spherical_side_data(json::parse(flat))) << flat;
}

TEST(MediaChecks, PicturesNeedAboutTwoToOne) {
  test::TempDir tmp;
  struct Case {
    std::uint32_t w, h;
    bool passes;
  };
  for (const auto& c : {Case{3840, 1920, true}, Case{4096, 2048, true}, Case{2200, 1000, false},
                        Case{1800, 1000, false}, Case{2199, 1000, true}, Case{1801, 1000, true}}) {
    const fs::path file = tmp / ("p" + std::to_string(c.w) + ".png");
    write_png_header(file, c.w, c.h);
    auto got = probe_video_file(file, false, std::nullopt, false);
    EXPECT_EQ(got.has_value(), c.passes) << c.w << "x" << c.h << ": " << (got ? "" : got.error());
    if (!c.passes) {
      EXPECT_TRUE(got.error().starts_with("ASPECT_RATIO_MISMATCH: Image aspect ratio ")) << got.error();
    }
  }
  write_png_header(tmp / "big.png", 3840, 1920);
  EXPECT_EQ(probe_video_file(tmp / "big.png", false, std::nullopt, false).value(),
            (MediaProbe{std::nullopt, "4k", std::nullopt, 3840, 1920}));

  test::write_jpeg(tmp / "flat.jpg", 1920, 1080);
  auto flat = probe_video_file(tmp / "flat.jpg", false, std::nullopt, false);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(), "ASPECT_RATIO_MISMATCH: Image aspect ratio 1.78:1 is not ~2:1 equirectangular");
  EXPECT_EQ(probe_video_file(tmp / "flat.jpg", false, std::nullopt, true).value().quality, "1080p");

  test::write_text(tmp / "noext", "not a picture");
  auto none = probe_video_file(tmp / "noext", false, std::nullopt, true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("unreadable or corrupt image: ")) << none.error();
  write_png_header(tmp / "zero.png", 0, 10);
  EXPECT_FALSE(probe_video_file(tmp / "zero.png", false, std::nullopt, true));
}

TEST(MediaChecks, VideoProbeReadsFfprobesDescription) {
  struct Case {
    const char* name;
    std::string out;
    int status;
    bool override_aspect;
    std::optional<MediaProbe> expected;
    std::string error;
  };
  const std::string spherical = R"("side_data_list":[{"projection":"equirectangular"}])";
  const Case cases[] = {
      {"string width, duration from the container",
       R"({"streams":[{"width":"3840","height":1920,"codec_name":"hevc",)" + spherical +
           R"(}],"format":{"duration":"12.5"}})",
       0, false, MediaProbe{12.5, "4k", "hevc", 3840, 1920}, ""},
      {"no duration anywhere", R"({"streams":[{"width":2048,"height":1024,)" + spherical + "}]}", 0, false,
       MediaProbe{std::nullopt, "4k", std::nullopt, 2048, 1024}, ""},
      {"float width counts as missing",
       R"({"streams":[{"width":3840.0,"height":1920}]})",
       0,
       false,
       {},
       "ffprobe missing width"},
      {"no height", R"({"streams":[{"width":3840}]})", 0, false, {}, "ffprobe missing height"},
      {"zero",
       R"({"streams":[{"width":0,"height":1920}]})",
       0,
       false,
       {},
       "ffprobe returned invalid video dimensions"},
      {"no stream", R"({"streams":[]})", 0, false, {}, "ffprobe found no video stream"},
      {"not JSON", "garbage", 0, false, {}, "ffprobe returned invalid JSON for "},
      {"flat, even with the override",
       R"({"streams":[{"width":3840,"height":1920,"codec_name":"h264"}]})",
       0,
       true,
       {},
       "MISSING_SPHERICAL_METADATA: video lacks spherical projection metadata"},
      {"a 360 tag passes", R"({"streams":[{"width":3840,"height":1920,"tags":{"title":"Tour 360"}}]})", 0,
       false, MediaProbe{std::nullopt, "4k", std::nullopt, 3840, 1920}, ""},
      {"flat ratio",
       R"({"streams":[{"width":1920,"height":1080,)" + spherical + "}]}",
       0,
       false,
       {},
       "ASPECT_RATIO_MISMATCH: Video aspect ratio 1.78:1 is not ~2:1 equirectangular"},
      {"refused", "", 1, false, {}, "ffprobe rejected video: moov atom not found"},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    const fs::path ffmpeg = fake_ffmpeg(tmp, c.out, c.status, "  moov atom not found\n");
    auto got = probe_video_file(tmp / "v.mp4", true, ffmpeg, c.override_aspect);
    if (c.expected) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
    }
  }
  test::TempDir tmp;
  EXPECT_EQ(probe_video_file(tmp / "v.mp4", true, std::nullopt, false).error(), "FFMPEG_NOT_FOUND");
  auto missing = probe_video_file(tmp / "v.mp4", true, tmp / "nowhere/ffmpeg", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to run ffprobe at " + (tmp / "nowhere/ffprobe").string());
}

TEST(MediaChecks, GeneratedClipsWithAndWithoutThe360Tag) {
  const fs::path ffmpeg = "/usr/bin/ffmpeg";
  if (!fs::exists(ffmpeg) || !fs::exists("/usr/bin/ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  test::TempDir tmp;
  const fs::path clip = tmp / "flat.mp4";
  auto made =
      platform::run_process(ffmpeg.string(), {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=256x128:d=1",
                                              "-pix_fmt", "yuv420p", "-y", clip.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  auto got = probe_video_file(clip, true, ffmpeg, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "MISSING_SPHERICAL_METADATA: video lacks spherical projection metadata");

  const fs::path tagged = tmp / "tagged.mp4";
  made = platform::run_process(
      ffmpeg.string(), {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=256x128:d=1", "-pix_fmt", "yuv420p",
                        "-metadata:s:v:0", "handler_name=Tour 360", "-y", tagged.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());
  auto probe = probe_video_file(tagged, true, ffmpeg, false);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->width, 256u);
  EXPECT_EQ(probe->codec, "h264");
  ASSERT_TRUE(probe->duration_seconds);
  EXPECT_NEAR(*probe->duration_seconds, 1.0, 0.1);
}

}  // namespace
}  // namespace ostrel::media_pipeline
