// The probes' readings of ffprobe output, the frame measures of the side-by-side check, the
// input check and the command lines, without running any program.
#include <gtest/gtest.h>

#include "support/local_input_args.h"
#include "support/log_capture.h"
#include "tool_args/media_input.h"
#include "tool_args/tool_args.h"
#include "video_stream/probe.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(ParseFrameRate, FractionsAndFallbacks) {
  struct Case {
    const char* text;
    float fps;
  };
  const Case cases[] = {
      {"30000/1001", static_cast<float>(30000.0 / 1001.0)},
      {"0/0", 30.0f},     // no denominator
      {"24/-1", 30.0f},   // nor a negative one
      {"25", 25.0f},      // a plain number
      {"abc/2", 15.0f},   // numerator falls back to 30
      {"50/x", 50.0f},    // denominator falls back to 1
      {"1/2/3", 30.0f},   // two slashes: the whole text does not parse
      {"", 30.0f},        //
      {"+25/1", 25.0f},   // a leading plus is a number
      {" 25/1", 30.0f},   // blanks are not
      {"29.97", 29.97f},  //
      {"60000/1001", static_cast<float>(60000.0 / 1001.0)},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(parse_frame_rate(c.text), c.fps) << c.text;
  EXPECT_NEAR(parse_frame_rate("30000/1001"), 29.97f, 0.001f);
}

TEST(ParseStreamGeometry, DefaultsForMissingAndWrongValues) {
  struct Case {
    const char* json;
    StreamGeometry expected;
  };
  const Case cases[] = {
      {"{}", {3840, 1920, 30.0f}},
      {R"({"streams": []})", {3840, 1920, 30.0f}},
      {R"({"streams": {"width": 10}})", {3840, 1920, 30.0f}},
      {R"({"streams": [{"width": 1280, "height": 720, "r_frame_rate": "25/1"}]})", {1280, 720, 25.0f}},
      {R"({"streams": [{"width": -4, "height": 720.0, "r_frame_rate": 25}]})", {3840, 1920, 30.0f}},
      {R"({"streams": [{"width": "1280", "height": 4294967296}]})", {3840, 1920, 30.0f}},
      {R"({"programs": [], "streams": [{"width": 0, "height": 0, "r_frame_rate": "0/0"}]})", {0, 0, 30.0f}},
      {"{\"streams\": [{\"width\": 8, \"height\": 4, \"tags\": {\"title\": \"\xff\xfe\"}}]}", {8, 4, 30.0f}},
  };
  for (const auto& c : cases) {
    auto g = parse_stream_geometry(c.json);
    ASSERT_TRUE(g.has_value()) << c.json << ": " << g.error();
    EXPECT_EQ(*g, c.expected) << c.json;
  }
  for (const char* bad : {"", "not json", "{\"streams\": [", "{} {}"})
    EXPECT_FALSE(parse_stream_geometry(bad).has_value()) << bad;
}

TEST(ParseProjectionSideData, EntriesTagsAndMalformedOutput) {
  struct Case {
    const char* name;
    const char* json;
    ProjectionSideData expected;
  };
  const Case cases[] = {
      {"spherical then stereo 3D",
       R"({"streams": [{"side_data_list": [
            {"side_data_type": "Spherical Mapping", "projection": "equirectangular", "yaw": 0},
            {"side_data_type": "Stereo 3D", "type": "top and bottom", "inverted": 0}]}]})",
       {"equirectangular", "top and bottom"}},
      {"spherical without a projection key",
       R"({"streams": [{"side_data_list": [{"side_data_type": "Spherical Mapping"}]}]})",
       {"equirectangular", std::nullopt}},
      {"a later projection replaces an earlier one, lower-cased",
       R"({"streams": [{"side_data_list": [{"projection": "equirectangular"}, {"projection": "Cubemap"}]}]})",
       {"cubemap", std::nullopt}},
      {"a spherical entry after a projection keeps it",
       R"({"streams": [{"side_data_list": [{"projection": "cubemap"}, {"side_data_type": "spherical"}]}]})",
       {"cubemap", std::nullopt}},
      {"stereo3d key",
       R"({"streams": [{"side_data_list": [{"stereo3d": "Side By Side"}]}]})",
       {std::nullopt, "side by side"}},
      {"a 3D entry without type",
       R"({"streams": [{"side_data_list": [{"side_data_type": "Stereo 3D"}, "junk", 5]}]})",
       {}},
      {"stereo_mode tag without side_data_list",
       R"({"streams": [{"width": 1, "tags": {"stereo_mode": "left_right"}}]})",
       {}},
      {"stereo_mode tag with an empty side_data_list",
       R"({"streams": [{"side_data_list": [], "tags": {"stereo_mode": "Left_Right"}}]})",
       {std::nullopt, "left_right"}},
      {"side data stereo wins over the tag",
       R"({"streams": [{"side_data_list": [{"side_data_type": "Stereo 3D", "type": "top and bottom"}],
            "tags": {"stereo_mode": "left_right"}}]})",
       {std::nullopt, "top and bottom"}},
      {"side_data_list not an array",
       R"({"streams": [{"side_data_list": {}, "tags": {"stereo_mode": "x"}}]})",
       {}},
      {"empty first stream", R"({"streams": [{}, {"side_data_list": [{"projection": "x"}]}]})", {}},
      {"no streams", R"({"streams": []})", {}},
      {"root not an object", R"([{"streams": []}])", {}},
      {"not JSON", "ffprobe: error", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_projection_side_data(c.json), c.expected) << c.name;
}

TEST(ParseStreamDetails, PixelFormatBesideTheSideData) {
  const StreamDetails both = parse_stream_details(
      R"({"streams": [{"pix_fmt": "yuv420p", "side_data_list": [{"projection": "equirectangular"}]}]})");
  EXPECT_EQ(both.pixel_format, "yuv420p");
  EXPECT_EQ(both.side.projection, "equirectangular");
  // Without a side-data list the format is still read; a format that is not text is none.
  EXPECT_EQ(parse_stream_details(R"({"streams": [{"pix_fmt": "yuv420p10le"}]})").pixel_format, "yuv420p10le");
  EXPECT_EQ(parse_stream_details(R"({"streams": [{"pix_fmt": 0}]})").pixel_format, std::nullopt);
  EXPECT_EQ(parse_stream_details("not JSON").pixel_format, std::nullopt);
}

TEST(ParseProjectionSideData, DebugLinesNameWhatWasRead) {
  test::LogCapture logs("debug");
  (void)parse_projection_side_data(
      R"({"streams": [{"side_data_list": [{"side_data_type": "Stereo 3D", "type": "Top and Bottom"},
          {"projection": "Equirectangular", "stereo3d": "2D"}]}]})");
  (void)parse_projection_side_data(
      R"({"streams": [{"side_data_list": [], "tags": {"stereo_mode": "mono"}}]})");
  EXPECT_EQ(logs.containing("ffprobe "),
            (Strings{"ffprobe side_data stereo3d type: Top and Bottom",
                     "ffprobe side_data projection: Equirectangular", "ffprobe side_data stereo3d: 2D",
                     "ffprobe stream tag stereo_mode: mono"}));
}

// A probe frame whose rows start with `first` and end with `last`, grey between.
std::vector<std::uint8_t> probe_frame(std::uint8_t first, std::uint8_t last, std::uint8_t fill = 128) {
  std::vector<std::uint8_t> f(kProbeFrameBytes, fill);
  for (std::size_t row = 0; row < kProbeFrameHeight; ++row) {
    for (int c = 0; c < 3; ++c) {
      f[row * 1920 + c] = first;
      f[row * 1920 + 1917 + c] = last;
    }
  }
  return f;
}

TEST(SbsSampling, BrightnessSeamAndVerdict) {
  EXPECT_TRUE(frame_brightness(std::vector<std::uint8_t>(kProbeFrameBytes, 0)).dark_or_flat());    // black
  EXPECT_TRUE(frame_brightness(std::vector<std::uint8_t>(kProbeFrameBytes, 200)).dark_or_flat());  // flat
  EXPECT_TRUE(frame_brightness(std::vector<std::uint8_t>{1, 2}).dark_or_flat());                   // no pixel
  const auto halves = [] {
    std::vector<std::uint8_t> f(kProbeFrameBytes, 0);
    std::fill(f.begin(), f.begin() + f.size() / 2, 255);
    return f;
  }();
  const FrameBrightness b = frame_brightness(halves);
  EXPECT_DOUBLE_EQ(b.mean, 0.5);
  EXPECT_DOUBLE_EQ(b.variance, 0.25);
  EXPECT_FALSE(b.dark_or_flat());

  EXPECT_DOUBLE_EQ(seam_score(probe_frame(255, 0)), 1.0);
  EXPECT_DOUBLE_EQ(seam_score(probe_frame(40, 40)), 0.0);
  EXPECT_NEAR(seam_score(probe_frame(100, 151)), 51.0 / 255.0, 1e-12);
  EXPECT_DOUBLE_EQ(seam_score(std::vector<std::uint8_t>(100, 255)), 0.0);  // never read past a short frame

  struct Verdict {
    int wins, samples;
    bool equirect;
  };
  for (const auto& v : {Verdict{2, 3, true}, Verdict{2, 4, false}, Verdict{0, 0, false}, Verdict{1, 1, false},
                        Verdict{2, 2, true}, Verdict{3, 4, true}, Verdict{1, 2, false}})
    EXPECT_EQ(equirect_wins_sampling(v.wins, v.samples), v.equirect) << v.wins << "/" << v.samples;
}

TEST(MediaInput, AddressesAndPathsThatCannotBeOptionsOrProtocols) {
  struct Case {
    const char* input;
    const char* arg;  // null: refused
  };
  const Case cases[] = {
      {"/media/videos/a b.mp4", "/media/videos/a b.mp4"},
      {"/media/x:y.mp4", "/media/x:y.mp4"},
      {"video.mp4", "./video.mp4"},
      {"-x.mp4", "./-x.mp4"},
      {"-", "./-"},
      {"./-x.mp4", "./-x.mp4"},
      {"../a.mp4", "../a.mp4"},
      {"C:/videos/a.mp4", "./C:/videos/a.mp4"},  // one letter before the colon: a drive, never a scheme
      {"subfile,,start,0,end,9,,:/etc/passwd", "./subfile,,start,0,end,9,,:/etc/passwd"},
      {"https://cdn.example/v.mp4?a=1&b=-2", "https://cdn.example/v.mp4?a=1&b=-2"},
      {"HTTP://cdn.example/v.mp4", "HTTP://cdn.example/v.mp4"},
      {"-https://cdn.example/v.mp4", nullptr},
      {"-i http://cdn.example/v.mp4", nullptr},
      {"concat:/a.mp4|/b.mp4", nullptr},
      {"file:/etc/passwd", nullptr},
      {"pipe:0", nullptr},
      {"subfile:x", nullptr},
      {"data:video/mp4;base64,AAAA", nullptr},
      {"rtmp://host/live", nullptr},
      {"", nullptr},
  };
  const tool_args::EgressRoute route("http://127.0.0.1:9");
  for (const auto& c : cases) {
    auto checked = tool_args::MediaInput::check(c.input);
    if (c.arg) {
      ASSERT_TRUE(checked.has_value()) << c.input << ": " << checked.error();
      EXPECT_EQ(checked->arg(), c.arg);
    } else {
      EXPECT_FALSE(checked.has_value()) << c.input;
    }
  }
  EXPECT_FALSE(tool_args::MediaInput::check(std::string("/a\0b", 4)).has_value());
  EXPECT_NE(tool_args::MediaInput::check("concat:a|b").error().find("'concat:'"), std::string::npos);
}

TEST(FfprobePath, BesideTheConfiguredFfmpeg) {
  struct Case {
    const char* ffmpeg;
    const char* ffprobe;
  };
  for (const auto& c :
       {Case{"/opt/ostrel/tools/ffmpeg", "/opt/ostrel/tools/ffprobe"}, Case{"tools/ffmpeg", "tools/ffprobe"},
        Case{"ffmpeg", "ffprobe"}, Case{"", "ffprobe"}, Case{"/", "ffprobe"}})
    EXPECT_EQ(tool_args::ffprobe_path_for(c.ffmpeg), fs::path(c.ffprobe)) << c.ffmpeg;
}

TEST(ToolArgs, GoldenCommandLines) {
  const auto input = tool_args::MediaInput::check("/v/a b.mp4").value();
  const auto dash = tool_args::MediaInput::check("-x.mp4").value();
  struct Case {
    const char* name;
    Strings args, expected;
  };
  const Case cases[] = {
      {"geometry",
       tool_args::stream_geometry(input),
       {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate", "-of",
        "json", "LOCAL", "/v/a b.mp4"}},
      {"side data",
       tool_args::show_streams(dash),
       {"-v", "error", "-select_streams", "v:0", "-show_streams", "-of", "json", "LOCAL", "./-x.mp4"}},
      {"sound streams",
       tool_args::audio_streams(dash),
       {"-v", "error", "-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0", "LOCAL",
        "./-x.mp4"}},
      {"probe frame at 60 s",
       tool_args::probe_frame(input, 60, "crop=1920:1920:0:0,scale=640:320"),
       {"-hide_banner", "-loglevel", "error", "-noautorotate", "-ss", "60.000", "LOCAL", "-i", "/v/a b.mp4",
        "-frames:v", "1", "-vf", "crop=1920:1920:0:0,scale=640:320", "-f", "rawvideo", "-pix_fmt", "rgb24",
        "pipe:1"}},
      {"probe frame at 2.5 s",
       tool_args::probe_frame(input, 2.5, "scale=640:320"),
       {"-hide_banner", "-loglevel", "error", "-noautorotate", "-ss", "2.500", "LOCAL", "-i", "/v/a b.mp4",
        "-frames:v", "1", "-vf", "scale=640:320", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}},
      {"local decoder, NV12 from ffmpeg",
       tool_args::local_decoder(input, {{}, 4, 12.5, "v360=eac:e:w=64:h=32", 30.0f}),
       {"-hide_banner",
        "-loglevel",
        "error",
        "-threads",
        "4",
        "-noautorotate",
        "-ss",
        "12.500",
        "LOCAL",
        "-i",
        "/v/a b.mp4",
        "-filter_threads",
        "4",
        "-vf",
        "v360=eac:e:w=64:h=32",
        "-r",
        "30.000",
        "-threads",
        "4",
        "-f",
        "rawvideo",
        "-pix_fmt",
        "nv12",
        "-vcodec",
        "rawvideo",
        "pipe:1"}},
      {"local decoder, its own planar pictures",
       tool_args::local_decoder(
           input, {{}, 1, 0.0, std::nullopt, std::nullopt, tool_args::RawPictureFormat::Yuv420p}),
       {"-hide_banner", "-loglevel", "error", "-threads", "1", "-noautorotate", "LOCAL", "-i", "/v/a b.mp4",
        "-threads", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-vcodec", "rawvideo", "pipe:1"}},
      {"hwaccels", tool_args::list_hwaccels(), {"-hide_banner", "-hwaccels"}},
      {"cuda test decode",
       tool_args::cuda_test_decode(),
       {"-hide_banner", "-loglevel", "error", "-hwaccel", "cuda", "-f", "lavfi", "-i",
        "color=c=black:s=64x64:d=1", "-frames:v", "1", "-f", "null", "-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.args, test::with_local_input_options(c.expected)) << c.name;
  // An address is refused outside an egress route, and within one may be read only through the
  // network protocols and that route's filter, in any container.
  EXPECT_FALSE(tool_args::MediaInput::check("https://cdn.test/v.m3u8"));
  const tool_args::EgressRoute route("http://127.0.0.1:9");
  const auto remote = tool_args::MediaInput::check("https://cdn.test/v.m3u8").value();
  EXPECT_EQ(
      tool_args::duration_probe(remote),
      (Strings{"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
               "-protocol_whitelist", "http,https,tcp,tls,crypto,httpproxy", "-http_proxy",
               "http://127.0.0.1:9", "https://cdn.test/v.m3u8"}));
}

}  // namespace
}  // namespace ostrel::video_stream
