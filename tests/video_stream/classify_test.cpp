#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "video_stream/projection.h"

namespace ostrel::video_stream {
namespace {

using P = VideoProjection;
using Opt = std::optional<std::string>;
const Opt none;

struct ClassifyCase {
  const char* name;
  Opt note, id, layout, proj, stereo;
  std::uint32_t w, h;
  P expected;
};

TEST(ClassifyProjection, RulesAndEdgeCases) {
  const ClassifyCase cases[] = {
      // Legacy mesh streams, told by format id 315 or, without an id, by "2160s50" at 3840 x 2160.
      {"mesh 315+140 16:9", "mesh", "315+140", none, none, none, 3840, 2160, P::YoutubeMeshEacSbsRotated},
      {"mesh id pieces trimmed", "Mesh", " 140 + 315 ", none, none, none, 1920, 1080,
       P::YoutubeMeshEacSbsRotated},
      {"mesh no id 2160s50", "2160s50 mesh", none, none, none, none, 3840, 2160, P::YoutubeMeshEacSbsRotated},
      // Without the override a 16:9 mesh stream is EAC by the mesh aspect rule.
      {"2160s50 matched as given, not lower-cased", "2160S50 mesh", none, none, none, none, 3840, 2160,
       P::Eac},
      {"mesh no id 2160s50, other size", "2160s50 mesh", none, none, none, none, 1920, 1080, P::Eac},
      {"mesh 313 at 16:9 is EAC by the mesh aspect rule", "mesh", "313", none, none, none, 3840, 2160,
       P::Eac},
      {"mesh 137 at 1.875", "mesh", "137", none, none, none, 3840, 2048, P::Eac},
      {"mesh 315 at 2:1 is no legacy stream", "mesh", "315", none, none, none, 3840, 1920, P::Eac},
      {"mesh with side-by-side layout", "mesh", "137", "left_right", none, none, 3840, 2048,
       P::EacSideBySideStereo},
      // A stereo layout alone marks a 360 video; the aspect then decides.
      {"layout mono 3:2", none, none, "mono", none, none, 3840, 2560, P::Eac},
      {"layout mono 2:1", none, none, "mono", none, none, 3840, 1920, P::Equirect},
      {"layout mono other aspect", none, none, "mono", none, none, 1920, 1080, P::Equirect},
      {"layout mono height 0", none, none, "mono", none, none, 3840, 0, P::Equirect},
      {"no layout 3:2", none, none, none, none, none, 3840, 2560, P::FlatUnknown},
      {"no hints 2:1", none, none, none, none, none, 3840, 1920, P::FlatUnknown},
      {"no hints 16:9", none, none, none, none, none, 1920, 1080, P::FlatUnknown},
      {"stereo side data alone is no 360 evidence", none, none, none, none, "left_right", 3840, 1920,
       P::FlatUnknown},
      // Format ids.
      {"401 left_right", none, "401", "left_right", none, none, 3840, 1920, P::SideBySideStereo},
      {"313 left_right", none, "313", "left_right", none, none, 3840, 1920, P::EacSideBySideStereo},
      {"313 top_bottom", none, "313", "top_bottom", none, none, 3840, 1920, P::EacTopBottomStereo},
      {"401 mono", none, "401", "mono", none, none, 3840, 2560, P::Equirect},
      {"four characters is no known id", none, "3130", "mono", none, none, 3840, 2560, P::Eac},
      {"unknown id, layout top_bottom", none, "137", "top_bottom", none, none, 3840, 3840,
       P::TopBottomStereo},
      {"unknown id, layout over_under", none, "137", "over_under", none, none, 3840, 3840,
       P::TopBottomStereo},
      // Side data and notes name a family.
      {"spherical + stereo3d top and bottom", none, none, none, "equirectangular", "top and bottom", 3840,
       3840, P::TopBottomStereo},
      {"equirect mono side data", none, none, none, "equirectangular", none, 3840, 1920, P::Equirect},
      {"cubemap side by side", none, none, none, "cubemap", "side by side", 3840, 1920,
       P::EacSideBySideStereo},
      {"cubemap top bottom tag", none, none, none, "cubemap", "top_bottom", 3840, 1920,
       P::EacTopBottomStereo},
      {"side by side before top-bottom", none, none, "left_right", "equirectangular", "top and bottom", 3840,
       1920, P::SideBySideStereo},
      {"'over' counts only in the layout", none, none, none, "equirectangular", "over under", 3840, 1920,
       P::Equirect},
      {"'above' counts only in the side data", none, none, "above_below", "equirectangular", none, 3840, 1920,
       P::Equirect},
      {"fisheye ignores stereo hints", "dual fisheye", none, "left_right", none, "top", 3840, 1920,
       P::DualFisheye},
      {"note EAC", "EAC 360", none, none, none, none, 3840, 2560, P::Eac},
      {"note equi beats the id", "Equirectangular", "313", none, none, none, 3840, 1920, P::Equirect},
      {"fisheye beats EAC", "eac", none, none, "fisheye", none, 3840, 1920, P::DualFisheye},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_projection(c.note, c.id, c.layout, c.proj, c.stereo, c.w, c.h), c.expected) << c.name;
  }
}

TEST(ClassifyProjection, LegacyMeshOverrideIsLoggedWithItsEvidence) {
  test::LogCapture logs;
  EXPECT_EQ(classify_projection("mesh", "315+140", none, none, none, 3840, 2160),
            P::YoutubeMeshEacSbsRotated);
  EXPECT_EQ(classify_projection("mesh \"hd\"", "315", "left_right", none, "top", 3840, 2160),
            P::YoutubeMeshEacSbsRotated);
  EXPECT_EQ(classify_projection("mesh", "313", none, none, none, 3840, 2160), P::Eac);
  EXPECT_EQ(
      logs.find("Projection override"),
      (std::vector<std::string>{
          "Projection override: YouTube legacy mesh rotated-EAC SBS selected (format_note=Some(\"mesh\"), "
          "format_id=Some(\"315+140\"), stereo_layout=None, ffprobe_stereo=None, size=3840x2160, "
          "sbs_hint=false, tb_hint=false)",
          "Projection override: YouTube legacy mesh rotated-EAC SBS selected (format_note=Some(\"mesh "
          "\\\"hd\\\"\"), format_id=Some(\"315\"), stereo_layout=Some(\"left_right\"), "
          "ffprobe_stereo=Some(\"top\"), size=3840x2160, sbs_hint=true, tb_hint=true)",
      }));
  for (const auto& line : logs.lines())
    if (line.message.starts_with("Projection override")) {
      EXPECT_EQ(line.target, "ostrel_runtime::video_stream");
    }
}

TEST(FormatIdLayout, KnownIdsOnlyWithThreeCharacters) {
  for (const char* id : {"394", "395", "396", "397", "398", "399", "400", "401"})
    EXPECT_EQ(format_id_layout(std::string(id)), FormatIdLayout::Equirect) << id;
  for (const char* id : {"133", "134", "135", "136", "160", "242", "243", "244", "247", "248", "271", "278",
                         "299", "303", "308", "313", "315"})
    EXPECT_EQ(format_id_layout(std::string(id)), FormatIdLayout::Eac) << id;
  for (const char* id : {"137", "402", "", "31", "3133", "313+140", " 313"})
    EXPECT_EQ(format_id_layout(std::string(id)), FormatIdLayout::Unknown) << id;
  EXPECT_EQ(format_id_layout(none), FormatIdLayout::Unknown);
}

TEST(NeedsSbsDisambiguation, AskedWhereTheEvidenceAllowsEquirect) {
  struct Case {
    Opt note, id, proj;
    bool expected;
  };
  const Case cases[] = {
      {none, "313", none, true},        // an EAC-list id alone
      {none, "313", "cubemap", false},  // the side data names EAC
      {none, "313", "EAC", false},      // (any case)
      {none, "401", none, false},       // an equirect id
      {none, none, none, false},        // nothing to doubt
      {"mesh", "401", none, true},      // mesh streams are doubted whatever the id
      {"mesh", "313", "eac", false},    // unless the side data names EAC
      {"EAC 4K", "313", none, false},   // the note names EAC
      {"cubemap", none, none, false},   // the note names EAC
      {"2160p", "313", none, true},     // a plain note: the id decides
      {"2160p", "137", none, false},    // a plain note, unknown id
  };
  for (const auto& c : cases)
    EXPECT_EQ(needs_sbs_disambiguation(c.note, c.id, c.proj), c.expected)
        << c.note.value_or("-") << " " << c.id.value_or("-") << " " << c.proj.value_or("-");
}

TEST(VideoProjection, NamesAndTextIds) {
  struct Case {
    P p;
    const char* name;
    const char* id;  // null: none
  };
  const Case cases[] = {
      {P::Equirect, "Equirect", "equirect"},
      {P::Eac, "Eac", "eac"},
      {P::EacSideBySideStereo, "EacSideBySideStereo", "eac_side_by_side_stereo"},
      {P::YoutubeMeshEacSbsRotated, "YoutubeMeshEacSbsRotated", "youtube_mesh_eac_sbs_rotated"},
      {P::EacTopBottomStereo, "EacTopBottomStereo", "eac_top_bottom_stereo"},
      {P::TopBottomStereo, "TopBottomStereo", "top_bottom_stereo"},
      {P::SideBySideStereo, "SideBySideStereo", "side_by_side_stereo"},
      {P::DualFisheye, "DualFisheye", "dual_fisheye"},
      {P::FlatUnknown, "FlatUnknown", nullptr},
  };
  std::uint8_t value = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(c.p), value++) << c.name;
    EXPECT_EQ(projection_name(c.p), c.name);
    if (c.id) {
      EXPECT_EQ(projection_text_id(c.p), c.id);
      EXPECT_EQ(projection_from_text_id(c.id), c.p);
    } else {
      EXPECT_FALSE(projection_text_id(c.p).has_value());
    }
  }
  EXPECT_FALSE(projection_from_text_id("Equirect").has_value());
  EXPECT_FALSE(projection_from_text_id("").has_value());
}

}  // namespace
}  // namespace ostrel::video_stream
