// The probes against the real ffprobe and ffmpeg, on small videos made here, and against fake
// programs for the failures a real one does not show on demand.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/local_input_args.h"
#include "support/log_capture.h"
#include "support/media_fixtures.h"
#include "support/proc_watch.h"
#include "support/temp_dir.h"
#include "video_stream/probe.h"

namespace ostrel::video_stream {
namespace {
namespace fs = std::filesystem;
using testing::make_video;
using testing::read_lines;
using testing::write_script;
using Strings = std::vector<std::string>;

class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = testing::find_ffmpeg_with_ffprobe();
    if (!ffmpeg) GTEST_SKIP() << testing::kNoFfmpegReason;
    ffmpeg_ = *ffmpeg;
    ffprobe_ = tool_args::ffprobe_path_for(ffmpeg_);
  }
  // mkvpropedit marks a Matroska track as equirectangular (projection type 1).
  void mark_equirect(const fs::path& mkv) {
    if (!testing::mark_mkv_projection(mkv, 1))
      GTEST_SKIP() << "mkvpropedit is not installed (Debian package mkvtoolnix)";
  }
  test::TempDir dir_;
  fs::path ffmpeg_, ffprobe_;
};

TEST_F(RealTools, ClassifiesEquirectMonoTopBottomAndFlatFiles) {
  struct Case {
    const char* name;
    const char* file;
    const char* size;
    Strings extra;
    bool equirect_mark;
    ProjectionSideData side;
    VideoProjection projection;
  };
  const Case cases[] = {
      {"equirect mono",
       "mono.mkv",
       "256x128",
       {},
       true,
       {"equirectangular", std::nullopt},
       VideoProjection::Equirect},
      {"equirect top-bottom",
       "tb.mkv",
       "256x256",
       {"-metadata:s:v", "stereo_mode=top_bottom"},
       true,
       {"equirectangular", "top and bottom"},
       VideoProjection::TopBottomStereo},
      {"unmarked 2:1", "flat.mp4", "3840x1920", {}, false, {}, VideoProjection::FlatUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / c.file;
    ASSERT_TRUE(make_video(ffmpeg_, std::string("testsrc=d=0.2:r=10:s=") + c.size, "", file, c.extra));
    if (c.equirect_mark) mark_equirect(file);
    if (IsSkipped()) return;

    auto geometry = probe_stream_geometry(ffprobe_, file.string());
    ASSERT_TRUE(geometry.has_value()) << geometry.error();
    const auto side = probe_projection_side_data(ffprobe_, file.string());
    EXPECT_EQ(side, c.side);
    EXPECT_EQ(classify_projection(std::nullopt, std::nullopt, std::nullopt, side.projection, side.stereo,
                                  geometry->width, geometry->height),
              c.projection);
    const auto id = projection_text_id(c.projection);
    EXPECT_EQ(resolve_local_projection(ffmpeg_, file.string(), std::nullopt, std::nullopt, std::nullopt),
              id ? std::optional<std::string>(*id) : std::nullopt);
  }
}

TEST_F(RealTools, GeometryAndFrameRate) {
  const fs::path file = dir_ / "ntsc.mp4";
  ASSERT_TRUE(make_video(ffmpeg_, "testsrc=d=0.5:r=30000/1001:s=320x160", "", file));
  auto g = probe_stream_geometry(ffprobe_, file.string());
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->width, 320u);
  EXPECT_EQ(g->height, 160u);
  EXPECT_NEAR(g->fps, 29.97f, 0.001f);

  // A file without a video stream reads as the defaults; a missing file as its error.
  const fs::path text = dir_ / "notes.txt";
  test::write_text(text, "not a video\n");
  auto missing = probe_stream_geometry(ffprobe_, (dir_ / "missing.mp4").string());
  EXPECT_TRUE(!missing.has_value() || *missing == StreamGeometry{});
  EXPECT_EQ(probe_projection_side_data(ffprobe_, text.string()), ProjectionSideData{});
}

// A panorama that repeats around the horizontal, with a step at latitude -45 degrees: the EAC
// reading of an equirectangular picture joins its seam in the middle of the back face, which
// lies on that step, so the wrong reading shows a broken seam.
constexpr const char* kPanorama =
    "color=c=gray:s=512x256:d=16:r=1,format=rgb24,"
    "geq=r='clip(120+70*sin(2*PI*X/W)+if(gte(Y,3*H/4),-70,50),0,255)'"
    ":g='clip(120+70*cos(2*PI*X/W)+if(gte(Y,3*H/4),60,-40),0,255)'"
    ":b='clip(128+60*sin(4*PI*X/W+1)+if(gte(Y,3*H/4),-80,40),0,255)'";

struct SbsCase {
  const char* name;
  const char* filter;
  std::uint32_t width;
  std::optional<VideoProjection> answer;
  const char* verdict;
  const char* resolved;
};

// One source each way round; two test cases, so that they run side by side.
class SbsFiles : public RealTools, public ::testing::WithParamInterface<SbsCase> {};

TEST_P(SbsFiles, SamplingTellsEquirectFromEac) {
  const SbsCase& c = GetParam();
  const fs::path file = dir_ / "sbs.mp4";
  ASSERT_TRUE(make_video(ffmpeg_, kPanorama, c.filter, file));
  test::LogCapture logs;
  // 60 s and 30 s lie past the end of the 16-second file: two samples, at 15 s and 5 s.
  EXPECT_EQ(disambiguate_sbs_projection(ffmpeg_, file.string(), c.width, 256), c.answer);
  EXPECT_EQ(logs.find("SBS disambiguation probe @ ").size(), 2u);
  ASSERT_EQ(logs.find(c.verdict).size(), 1u);
  EXPECT_EQ(logs.find(c.verdict)[0], c.verdict + file.string() + "]");
  // An EAC-list format id with a side-by-side layout is what sends a file to the sampling.
  EXPECT_EQ(resolve_local_projection(ffmpeg_, file.string(), std::nullopt, "313", "left_right"), c.resolved);
}

INSTANTIATE_TEST_SUITE_P(
    RealTools, SbsFiles,
    ::testing::Values(SbsCase{"EquirectSideBySide", "split[a][b];[a][b]hstack", 1024,
                              VideoProjection::SideBySideStereo,
                              "SBS disambiguation: equirect wins (2/2 frames) -> SideBySideStereo [",
                              "side_by_side_stereo"},
                      SbsCase{"EacSideBySide", "v360=e:eac:w=384:h=256,split[a][b];[a][b]hstack", 768,
                              std::nullopt,
                              "SBS disambiguation: EAC wins or inconclusive (0/2 frames) -> keeping "
                              "EacSideBySideStereo [",
                              "eac_side_by_side_stereo"}),
    [](const ::testing::TestParamInfo<SbsCase>& info) { return std::string(info.param.name); });

TEST_F(RealTools, DarkFramesAreSkipped) {
  const fs::path file = dir_ / "black.mp4";
  ASSERT_TRUE(make_video(ffmpeg_, "color=c=black:s=1024x256:d=16:r=1", "", file));
  test::LogCapture logs;
  EXPECT_EQ(disambiguate_sbs_projection(ffmpeg_, file.string(), 1024, 256), std::nullopt);
  const std::string tail = " (mean=0.0000, var=0.0000) [" + file.string() + "]";
  EXPECT_EQ(
      logs.find("SBS disambiguation"),
      (Strings{"SBS disambiguation probe: skipping dark/flat frame at 15.0s" + tail,
               "SBS disambiguation probe: skipping dark/flat frame at 5.0s" + tail,
               "SBS disambiguation: EAC wins or inconclusive (0/0 frames) -> keeping EacSideBySideStereo [" +
                   file.string() + "]"}));
}

TEST_F(RealTools, ProbeFrameNeedsAWholePicture) {
  const fs::path file = dir_ / "short.mp4";
  ASSERT_TRUE(make_video(ffmpeg_, "testsrc=d=2:r=5:s=320x160", "", file));
  auto frame = extract_probe_frame(ffmpeg_, file.string(), 1.0, "scale=640:320");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), kProbeFrameBytes);
  EXPECT_FALSE(
      extract_probe_frame(ffmpeg_, file.string(), 60.0, "scale=640:320").has_value());        // past the end
  EXPECT_FALSE(extract_probe_frame(ffmpeg_, file.string(), 1.0, "scale=64:32").has_value());  // too small
  EXPECT_FALSE(
      extract_probe_frame(ffmpeg_, file.string(), 1.0, "no_such_filter").has_value());  // ffmpeg fails
}

// A fake ffprobe that records its arguments, one per line, and prints a stream.
fs::path recording_ffprobe(const test::TempDir& dir, const std::string& json) {
  return write_script(dir / "ffprobe", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >>'" +
                                           (dir / "args").string() + "'\nprintf '%s' '" + json + "'\n");
}

TEST(FakeFfprobe, ArgumentsArriveUnchangedAndRefusedInputsNeverRun) {
  test::TempDir dir;
  const fs::path ffprobe =
      recording_ffprobe(dir, R"({"streams":[{"width":640,"height":320,"r_frame_rate":"0/0"}]})");
  auto g = probe_stream_geometry(ffprobe, "-x.mp4");
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(*g, (StreamGeometry{640, 320, 30.0f}));
  EXPECT_EQ(read_lines(dir / "args"),
            test::with_local_input_options({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=width,height,r_frame_rate", "-of", "json", "LOCAL",
                                            "./-x.mp4"}));
  fs::remove(dir / "args");

  for (const char* refused : {"-https://example.com/v.mp4", "concat:/a.mp4|/b.mp4", "file:/etc/passwd", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(probe_stream_geometry(ffprobe, refused).has_value());
    EXPECT_EQ(probe_projection_side_data(ffprobe, refused), ProjectionSideData{});
    EXPECT_FALSE(extract_probe_frame(ffprobe, refused, 5, "scale=640:320").has_value());
    EXPECT_EQ(resolve_local_projection(ffprobe, refused, std::nullopt, "313", "left_right"), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(dir / "args"));
  EXPECT_FALSE(probe_stream_geometry(dir / "no-such-ffprobe", "/v.mp4").has_value());
}

TEST(FakeFfprobe, OneThatNeverAnswersIsStoppedAtItsLimit) {
  test::TempDir dir;
  // The fake and a program it started both keep running until they are killed.
  const fs::path pids = dir / "pids";
  const fs::path ffprobe =
      write_script(dir / "ffprobe", "echo $$ >>'" + pids.string() + "'\nsleep 600 &\necho $! >>'" +
                                        pids.string() + "'\nwait\n");
  const auto limit = std::chrono::milliseconds(400);
  const auto started = std::chrono::steady_clock::now();
  auto g = probe_stream_geometry(ffprobe, "/media/stream.mp4", limit);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), ffprobe.string() + " did not finish within 0.4 s and was stopped");
  EXPECT_EQ(probe_projection_side_data(ffprobe, "/media/stream.mp4", limit), ProjectionSideData{});

  const auto started_pids = read_lines(pids);
  ASSERT_EQ(started_pids.size(), 4u);  // two runs, each the fake and its sleep
  for (const auto& pid : started_pids)
    EXPECT_TRUE(test::wait_until_ended(std::stoi(pid), std::chrono::seconds(10))) << pid;
  EXPECT_TRUE(test::own_children().empty());
}

}  // namespace
}  // namespace ostrel::video_stream
