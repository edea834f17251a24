#include <gtest/gtest.h>

#include "profile/fixtures.h"
#include "profile/profile.h"

namespace ostrel::profile {
namespace {

using namespace testing;

TEST(ReferenceMosaicSize, StoredSizeElseViewportBounds) {
  EXPECT_EQ(reference_mosaic_size(nullptr), (MosaicSize{1920, 1080}));
  EXPECT_EQ(reference_mosaic_size(std::optional<RoomProfile>{}), (MosaicSize{1920, 1080}));

  auto p = profile_of({front_wall(1, -2, {0, 0, 1920, 1080}), front_wall(2, -2, {1920, 0, 1920, 1200})});
  p.reference_mosaic_width = 3840;
  p.reference_mosaic_height = 1080;
  EXPECT_EQ(reference_mosaic_size(&p), (MosaicSize{3840, 1080}));

  p.reference_mosaic_height = 0;  // one value alone is ignored
  EXPECT_EQ(reference_mosaic_size(&p), (MosaicSize{3840, 1200}));

  p.surfaces.push_back(front_wall(3, -2, {5000, 5000, 10, 10}));
  p.surfaces.back().enabled = false;  // disabled surfaces do not count
  EXPECT_EQ(reference_mosaic_size(&p), (MosaicSize{3840, 1200}));

  for (auto& s : p.surfaces) s.enabled = false;
  EXPECT_EQ(reference_mosaic_size(&p), (MosaicSize{1920, 1080}));

  auto huge = profile_of({front_wall(1, -2, {4294967295u, 10, 2, 20})});
  EXPECT_EQ(reference_mosaic_size(&huge), (MosaicSize{4294967295u, 30}));
}

TEST(ProfileMappingSummary, ReportsStoredAndAdjustedCorners) {
  auto p = profile_of({front_wall(1), with_role(front_wall(2, -2, {1920, 0, 10, 10}), SurfaceRole::Floor)});
  p.surfaces[0].corners[kTopLeft] = {-1, 0.5f, -2};
  p.surfaces[0].mosaic_group = "main-wall";
  p.surfaces[1].enabled = false;
  p.surfaces[1].overscan = {1, 2, 3, 4};

  const nlohmann::json s = profile_mapping_summary(p, 0.3f);
  EXPECT_EQ(s["profile_id"], p.id.to_string());
  EXPECT_EQ(s["profile_name"], "Test Room");
  EXPECT_EQ(s["surface_count"], 2);
  EXPECT_EQ(s["enabled_surface_count"], 1);
  EXPECT_EQ(s["reference_mosaic"], (nlohmann::json{{"width", 0}, {"height", 0}}));
  EXPECT_EQ(s["near_plane"].dump(), "0.009999999776482582");
  EXPECT_EQ(s["far_plane"].dump(), "100.0");
  EXPECT_EQ(s["eye_level_offset_m"].get<double>(), static_cast<double>(0.3f));

  const auto& wall = s["surfaces"][0];
  EXPECT_EQ(wall["role"], "FrontWall");
  EXPECT_EQ(wall["mosaic_group"], "main-wall");
  EXPECT_EQ(wall["corners"]["top_left"]["y"].get<double>(), 0.5);
  EXPECT_EQ(wall["original_corners"], wall["corners"]);
  EXPECT_EQ(wall["renderer_adjusted_corners"]["top_left"]["x"].get<double>(), -1.0);
  EXPECT_EQ(wall["renderer_adjusted_corners"]["top_left"]["y"].get<double>(),
            static_cast<double>(0.5f - 0.3f));
  EXPECT_EQ(wall["renderer_adjusted_corners"]["top_left"]["z"].get<double>(), -2.0);

  const auto& floor = s["surfaces"][1];
  EXPECT_EQ(floor["role"], "Floor");
  EXPECT_TRUE(floor["mosaic_group"].is_null());
  EXPECT_EQ(floor["enabled"], false);
  EXPECT_EQ(floor["renderer_adjusted_corners"], floor["corners"]);
  EXPECT_EQ(floor["overscan"], (nlohmann::json{{"top", 1}, {"right", 2}, {"bottom", 3}, {"left", 4}}));

  // Keys are sorted at every level.
  const std::string text = s.dump();
  EXPECT_LT(text.find("\"enabled_surface_count\""), text.find("\"eye_level_offset_m\""));
  EXPECT_LT(text.find("\"bottom_left\""), text.find("\"top_left\""));

  // Below the f32 epsilon nothing moves.
  const nlohmann::json tiny = profile_mapping_summary(p, 1e-8f);
  EXPECT_EQ(tiny["surfaces"][0]["renderer_adjusted_corners"], tiny["surfaces"][0]["corners"]);

  p.surfaces[0].corners[kTopLeft][0] = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(profile_mapping_summary(p, 0)["surfaces"][0]["corners"]["top_left"]["x"].is_null());
}

TEST(RoomProfileSummary, ListEntryKeysInRecordOrder) {
  auto p = profile_of({front_wall(1), front_wall(2)});
  p.created_at = UtcDateTime{1714558830, 500'000'000};
  const auto summary = summarize_profile(p);
  EXPECT_EQ(summary.surface_count, 2u);
  EXPECT_EQ(summary_to_json(summary).dump(),
            "{\"id\":\"" + p.id.to_string() +
                "\",\"name\":\"Test Room\",\"surface_count\":2,\"created_at\":\"2024-05-01T10:20:30.500Z\","
                "\"updated_at\":null}");
}

}  // namespace
}  // namespace ostrel::profile
