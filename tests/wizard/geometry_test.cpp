#include <gtest/gtest.h>

#include "wizard/wizard.h"

namespace ostrel::wizard {
namespace {

using profile::Point3;

constexpr float kTol = 1e-5f;

void expect_point(const Point3& got, Point3 want, const char* what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], kTol) << what << " axis " << i;
}

void expect_corners(const Corners& c, Point3 tl, Point3 tr, Point3 br, Point3 bl, const char* what) {
  expect_point(c[0], tl, what);
  expect_point(c[1], tr, what);
  expect_point(c[2], br, what);
  expect_point(c[3], bl, what);
}

WizardSurface surface(SurfaceRole role, float w = 2.0f, float h = 1.2f) {
  WizardSurface s;
  s.role = role;
  s.screen_width_m = w;
  s.screen_height_m = h;
  return s;
}

TEST(DefaultWizardState, ThreeWallRoom) {
  const WizardState st = default_wizard_state(1920, 1080);
  EXPECT_EQ(st.name, "Three Wall Room");
  EXPECT_EQ(st.description, "");
  EXPECT_EQ(st.mosaic_width, 1920u);
  ASSERT_EQ(st.surfaces.size(), 3u);
  EXPECT_EQ(st.selected_surface, 2u);
  EXPECT_FALSE(st.setup_password_hash.has_value());
  EXPECT_FALSE(st.error_message.has_value());

  EXPECT_EQ(st.surfaces[0].role, SurfaceRole::LeftWall);
  EXPECT_EQ(st.surfaces[1].role, SurfaceRole::FrontWall);
  EXPECT_EQ(st.surfaces[2].role, SurfaceRole::RightWall);
  EXPECT_EQ(st.surfaces[0].viewport_rect, (ViewportRect{0, 0, 640, 1080}));
  EXPECT_EQ(st.surfaces[1].viewport_rect, (ViewportRect{640, 0, 640, 1080}));
  EXPECT_EQ(st.surfaces[2].viewport_rect, (ViewportRect{1280, 0, 640, 1080}));
  expect_corners(st.surfaces[0].corners, {-1, 0.6f, 1}, {-1, 0.6f, -1}, {-1, -0.6f, -1}, {-1, -0.6f, 1},
                 "left");
  expect_corners(st.surfaces[1].corners, {-1, 0.6f, -1}, {1, 0.6f, -1}, {1, -0.6f, -1}, {-1, -0.6f, -1},
                 "front");
  expect_corners(st.surfaces[2].corners, {1, 0.6f, -1}, {1, 0.6f, 1}, {1, -0.6f, 1}, {1, -0.6f, -1}, "right");
  EXPECT_EQ(st.surfaces[0].angle_preset, 90.0f);
  EXPECT_FALSE(st.surfaces[1].angle_preset.has_value());
  EXPECT_NE(st.surfaces[0].surface_id, st.surfaces[1].surface_id);

  // The default room is a valid profile as built.
  const auto p = build_profile_from_wizard(st);
  const auto valid = profile::validate_profile(p);
  EXPECT_TRUE(valid.has_value()) << (valid ? "" : valid.error());
}

TEST(ComputeSurfaceCorners, WallsHingeOnTheFirstFrontWall) {
  std::vector<WizardSurface> list{surface(SurfaceRole::FrontWall, 4, 2),
                                  surface(SurfaceRole::LeftWall, 3, 2)};
  compute_surface_corners(list, 0);
  expect_corners(list[0].corners, {-2, 1, -2}, {2, 1, -2}, {2, -1, -2}, {-2, -1, -2}, "front, no distance");
  list[0].eye_to_wall_distance_m = 3.0f;
  compute_surface_corners(list, 0);
  EXPECT_NEAR(list[0].corners[0][2], -3.0f, kTol);

  list[1].angle_preset = 120.0f;
  compute_surface_corners(list, 1);
  expect_point(list[1].corners[0], {-3.5f, 1, -0.40192f}, "left TL at 120");
  expect_point(list[1].corners[1], {-2, 1, -3}, "left TR at 120");

  std::vector<WizardSurface> no_front{surface(SurfaceRole::LeftWall), surface(SurfaceRole::RightWall)};
  compute_surface_corners(no_front, 0);
  compute_surface_corners(no_front, 1);
  expect_point(no_front[0].corners[1], {-1, 0.6f, -1}, "left hinge without front wall");
  expect_point(no_front[1].corners[0], {1, 0.6f, -1}, "right hinge without front wall");
}

TEST(ComputeSurfaceCorners, FloorCeilingAndCustom) {
  std::vector<WizardSurface> list{surface(SurfaceRole::Floor, 3, 2), surface(SurfaceRole::Ceiling),
                                  surface(SurfaceRole::Custom), surface(SurfaceRole::Custom),
                                  surface(SurfaceRole::Custom)};
  list[3].custom_yaw = 90.0f;
  list[4].custom_pitch = 90.0f;
  for (std::size_t i = 0; i < list.size(); ++i) compute_surface_corners(list, i);
  expect_corners(list[0].corners, {1.5f, -1.2f, 0}, {-1.5f, -1.2f, 0}, {-1.5f, -1.2f, -2}, {1.5f, -1.2f, -2},
                 "floor");
  for (const auto& c : list[1].corners) EXPECT_NEAR(c[1], 1.5f, kTol);
  // No parameters: a front wall of its own size two metres away.
  expect_corners(list[2].corners, {-1, 0.6f, -2}, {1, 0.6f, -2}, {1, -0.6f, -2}, {-1, -0.6f, -2}, "custom");
  // Yaw 90: centre (2, 0, 0).
  expect_point(list[3].corners[0], {2, 0.6f, -1}, "custom yaw 90 TL");
  // Pitch 90: overhead at (0, 2, 0), right (-1, 0, 0), up (0, 0, -1).
  expect_corners(list[4].corners, {1, 2, -0.6f}, {-1, 2, -0.6f}, {-1, 2, 0.6f}, {1, 2, 0.6f},
                 "custom pitch 90");

  // Every role faces the eye.
  profile::RoomProfile p;
  for (auto& s : list) {
    profile::Surface ps;
    ps.role = SurfaceRole::Custom;
    ps.corners = s.corners;
    ps.viewport_rect = {0, 0, 1, 1};
    p.surfaces = {ps};
    const auto r = profile::validate_profile(p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  }
}

TEST(AddWizardSurface, TilesThirdsAndSelects) {
  WizardState st = default_wizard_state(1000, 500);
  EXPECT_EQ(st.surfaces[2].viewport_rect, (ViewportRect{666, 0, 333, 500}));
  add_wizard_surface(st, SurfaceRole::Floor);
  const WizardSurface& f = st.surfaces[3];
  EXPECT_EQ(st.selected_surface, 3u);
  EXPECT_EQ(f.viewport_rect, (ViewportRect{999, 0, 333, 500}));
  EXPECT_EQ(f.mosaic_group, "floor");
  EXPECT_EQ(f.height_offset_m, 1.2f);
  EXPECT_NEAR(f.corners[0][1], -1.2f, kTol);
  add_wizard_surface(st, SurfaceRole::Ceiling);
  EXPECT_EQ(st.surfaces[4].height_offset_m, 1.5f);
  EXPECT_EQ(st.surfaces[4].mosaic_group, "floor");
}

TEST(BuildProfileFromWizard, FixedValuesFreshIdsAndGroups) {
  WizardState st = default_wizard_state(1920, 1080);
  const auto a = build_profile_from_wizard(st);
  const auto b = build_profile_from_wizard(st);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.schema_version, 1u);
  EXPECT_EQ(a.name, "Three Wall Room");
  EXPECT_EQ(a.reference_mosaic_width, 1920u);
  EXPECT_EQ(a.reference_mosaic_height, 1080u);
  EXPECT_EQ(a.near_plane, 0.01f);
  EXPECT_EQ(a.far_plane, 100.0f);
  EXPECT_FALSE(a.touch_mapping.has_value());
  ASSERT_TRUE(a.created_at && a.updated_at);
  EXPECT_LE(*a.created_at, *a.updated_at);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.surfaces[i].surface_id, b.surfaces[i].surface_id);
    EXPECT_EQ(a.surfaces[i].surface_id, st.surfaces[i].surface_id);
    EXPECT_EQ(a.surfaces[i].bezel_compensation, profile::EdgeInsets{});
  }

  struct GroupCase {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const GroupCase groups[] = {
      {std::nullopt, std::nullopt},
      {" floor ", "floor"},
      {"main", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Main", "Main"},
      {"\xe3\x80\x80side\xc2\xa0", "side"},
      {" main ", std::nullopt},
  };
  for (const auto& g : groups) {
    st.surfaces[0].mosaic_group = g.in;
    EXPECT_EQ(build_profile_from_wizard(st).surfaces[0].mosaic_group, g.out) << g.in.value_or("<none>");
  }
}

TEST(SurfaceAuthoringParams, WrittenAsWidenedFloatsAndReadBack) {
  WizardState st = default_wizard_state(1920, 1080);
  const auto p = build_profile_from_wizard(st);
  const nlohmann::json& front = *p.surfaces[1].authoring_params;
  EXPECT_EQ(front.dump(),
            "{\"angle_preset\":null,\"custom_distance_m\":null,\"custom_pitch\":null,\"custom_yaw\":null,"
            "\"eye_to_wall_distance_m\":null,\"height_offset_m\":null,\"screen_height_m\":1.2000000476837158,"
            "\"screen_width_m\":2.0}");
  EXPECT_EQ((*p.surfaces[0].authoring_params)["angle_preset"].dump(), "90.0");

  // Reopening restores the parameters and keeps the stored corners.
  auto edited = p;
  edited.surfaces[1].corners[0][0] = -7.0f;
  edited.surfaces[1].authoring_params = nlohmann::json{{"screen_width_m", 3},
                                                       {"eye_to_wall_distance_m", 0.3},
                                                       {"screen_height_m", "tall"},
                                                       {"custom_yaw", nullptr}};
  edited.surfaces[2].authoring_params.reset();
  const WizardState back = wizard_state_from_profile(edited, 3840, 1080);
  EXPECT_EQ(back.mosaic_width, 3840u);
  EXPECT_FALSE(back.selected_surface.has_value());
  EXPECT_EQ(back.surfaces[0].angle_preset, 90.0f);
  EXPECT_EQ(back.surfaces[1].screen_width_m, 3.0f);
  EXPECT_EQ(back.surfaces[1].screen_height_m, 1.2f);
  EXPECT_EQ(back.surfaces[1].eye_to_wall_distance_m, 0.3f);
  EXPECT_FALSE(back.surfaces[1].custom_yaw.has_value());
  EXPECT_EQ(back.surfaces[1].corners[0][0], -7.0f);
  EXPECT_EQ(back.surfaces[2].screen_width_m, 2.0f);
  EXPECT_FALSE(back.surfaces[2].angle_preset.has_value());
  EXPECT_EQ(back.surfaces[2].surface_id, p.surfaces[2].surface_id);

  // A number beyond the f32 range becomes infinity and is written back as null.
  WizardSurface s;
  read_surface_authoring_params(nlohmann::json{{"custom_distance_m", 1e300}}, s);
  ASSERT_TRUE(s.custom_distance_m.has_value());
  EXPECT_TRUE(std::isinf(*s.custom_distance_m));
  EXPECT_TRUE(surface_authoring_params(s)["custom_distance_m"].is_null());
}

TEST(ThreeWallRoomProfile, IsTheDefaultWizardRoom) {
  const auto p = wizard::three_wall_room_profile();
  EXPECT_EQ(p.name, "Three Wall Room");
  ASSERT_EQ(p.surfaces.size(), 3u);
  EXPECT_EQ(p.reference_mosaic_width, 1920u);
  EXPECT_TRUE(profile::validate_profile(p).has_value());
}

}  // namespace
}  // namespace ostrel::wizard
