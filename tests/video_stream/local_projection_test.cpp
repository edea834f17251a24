// The local projection choice and the decoder filter table, without files: sizes and filters
// of every layout, odd sources brought to an exact even size, and the preload hint.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "video_stream/local_projection.h"

namespace ostrel::video_stream {
namespace {

using P = VideoProjection;

TEST(LocalDecodePlan, SizesAndFiltersOfEveryLayout) {
  struct Case {
    P projection;
    std::uint32_t w, h, out_w, out_h;
    std::optional<std::string> filter;
  };
  const Case cases[] = {
      {P::Equirect, 3840, 1920, 3840, 1920, std::nullopt},
      {P::Equirect, 1921, 961, 1920, 960, "crop=1920:960:0:0"},
      {P::Eac, 4320, 2880, 4320, 2160, "v360=eac:e:w=4320:h=2160"},
      {P::EacSideBySideStereo, 5760, 2880, 2880, 1440, "crop=2880:2880:0:0,v360=eac:e:w=2880:h=1440"},
      {P::YoutubeMeshEacSbsRotated, 5120, 2560, 5120, 2560,
       "crop=2560:2560:0:0,scale=2560:3840:flags=bicubic,transpose=1,v360=eac:e:w=5120:h=2560"},
      {P::EacTopBottomStereo, 3840, 3840, 3840, 1920, "crop=3840:1920:0:0,v360=eac:e:w=3840:h=1920"},
      {P::TopBottomStereo, 3840, 3840, 3840, 1920, "crop=3840:1920:0:0"},
      {P::TopBottomStereo, 4096, 2048, 4096, 2048, "crop=4096:1024:0:0,scale=4096:2048:flags=bicubic"},
      {P::SideBySideStereo, 3840, 1080, 1920, 1080, "crop=1920:1080:0:0"},
      {P::SideBySideStereo, 3842, 1081, 1920, 1080, "crop=1921:1081:0:0,crop=1920:1080:0:0"},
      {P::DualFisheye, 3840, 1920, 3840, 1920, "v360=dfisheye:e:w=3840:h=1920:ih_fov=190:iv_fov=190"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << projection_name(c.projection) << " " << c.w << "x" << c.h);
    const auto plan = local_decode_plan(c.projection, c.w, c.h);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->width, c.out_w);
    EXPECT_EQ(plan->height, c.out_h);
    EXPECT_EQ(plan->filter, c.filter);
  }
  EXPECT_EQ(local_decode_plan(P::FlatUnknown, 1920, 1080), std::nullopt);
}

TEST(LocalDecodePlan, LogsTheChosenFilter) {
  test::LogCapture log;
  (void)local_decode_plan(P::Equirect, 3840, 1920);
  EXPECT_EQ(log.find("Local equirectangular (3840x1920) — decode as 3840x1920").size(), 1u);
  EXPECT_EQ(log.find("Local ffmpeg filter for Equirect: <none>").size(), 1u);
}

TEST(ChooseLocalProjection, OnlyAnExactHintOverrides) {
  test::LogCapture log;
  LocalProjectionInputs in;
  in.ffmpeg = "/nonexistent/ffmpeg";  // sampling finds no frames
  in.path = "/nonexistent/clip.mp4";
  in.width = 1440;  // outside the sampled aspect ratios
  in.height = 1080;
  for (const char* ignored : {"Equirect", "flat"}) {
    in.projection_hint = ignored;
    EXPECT_EQ(choose_local_projection(in), P::FlatUnknown) << ignored;
  }
  in.projection_hint = "eac";
  EXPECT_EQ(choose_local_projection(in), P::Eac);
  EXPECT_EQ(log.find("Local projection preload override: FlatUnknown -> Eac (/nonexistent/clip.mp4)").size(),
            1u);
  EXPECT_EQ(log.containing("Local projection probe").size(), 0u);

  in.projection_hint.reset();
  in.side_data = "equirectangular";
  in.width = 3840;
  in.height = 1920;
  EXPECT_EQ(choose_local_projection(in), P::Equirect);
  EXPECT_EQ(
      log.find("Local video projection classified as Equirect (3840x1920, format_id=None, format_note=None, "
               "stereo_layout=None, side_data=Some(\"equirectangular\"), stereo3d=None)")
          .size(),
      1u);
}

}  // namespace
}  // namespace ostrel::video_stream
