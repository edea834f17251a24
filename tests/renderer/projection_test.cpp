// Off-axis projection maths: the matrix of a front wall, the cases without a projection, the
// view heading wrap, the eye-level adjustment, the view rotation and the right vector.
#include <gtest/gtest.h>

#include <cmath>

#include "renderer/projection.h"

namespace ostrel::renderer {
namespace {

using profile::Corners;

const Corners kFrontWall{
    {{-2.0f, 1.5f, -2.0f}, {2.0f, 1.5f, -2.0f}, {2.0f, -1.0f, -2.0f}, {-2.0f, -1.0f, -2.0f}}};

profile::Surface surface_with(profile::SurfaceRole role, const Corners& corners) {
  profile::Surface s;
  s.role = role;
  s.corners = corners;
  return s;
}

TEST(OffAxisProjection, FrontWallMatrixRows) {
  const auto m = off_axis_projection(kFrontWall, 0.01f, 100.0f);
  ASSERT_TRUE(m.has_value());
  const float expected[4][4] = {
      {1, 0, 0, 0}, {0, 1.6f, 0.2f, 0}, {0, 0, -1.0001f, -0.010001f}, {0, 0, -1, 0}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(mat4_at(*m, r, c), expected[r][c], 1e-5) << "row " << r << " col " << c;
}

TEST(OffAxisProjection, NoProjectionWhenNearReachesThePlaneOrTheSurfaceFacesAway) {
  EXPECT_FALSE(off_axis_projection(kFrontWall, 2.0f, 100.0f).has_value());
  EXPECT_FALSE(off_axis_projection(kFrontWall, 2.5f, 100.0f).has_value());
  // The same wall with left and right swapped faces away from the eye.
  const Corners away{{kFrontWall[1], kFrontWall[0], kFrontWall[3], kFrontWall[2]}};
  EXPECT_FALSE(off_axis_projection(away, 0.01f, 100.0f).has_value());
  // A wall behind the viewer, corners as seen facing the front.
  Corners behind = kFrontWall;
  for (auto& p : behind) p[2] = 2.0f;
  EXPECT_FALSE(off_axis_projection(behind, 0.01f, 100.0f).has_value());
}

TEST(OffAxisProjection, TopRightCornerIsNotRead) {
  Corners moved = kFrontWall;
  moved[profile::kTopRight] = {7.0f, -3.0f, 11.0f};
  EXPECT_EQ(off_axis_projection(kFrontWall, 0.01f, 100.0f), off_axis_projection(moved, 0.01f, 100.0f));
}

TEST(OffAxisProjection, DepthRunsFromZeroAtNearToOneAtFar) {
  const auto m = *off_axis_projection(kFrontWall, 0.5f, 10.0f);
  auto ndc_z = [&](float z) {
    const auto c = mat4_transform(m, {0.0f, 0.0f, z, 1.0f});
    return c[2] / c[3];
  };
  EXPECT_NEAR(ndc_z(-0.5f), 0.0f, 1e-5);
  EXPECT_NEAR(ndc_z(-10.0f), 1.0f, 1e-5);
}

TEST(ViewHeading, WrapsIntoHalfOpenRange) {
  const struct {
    float in;
    float out;
  } cases[] = {{180, -180}, {-180, -180},    {540, -180}, {190, -170},
               {-190, 170}, {359.5f, -0.5f}, {0, 0},      {90, 90}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(view_heading(c.in, 0.0f, 0.0f), c.out) << c.in;
  // The three angles are summed in order: forward direction, yaw, content offset.
  EXPECT_FLOAT_EQ(view_heading(100.0f, 50.0f, 40.0f), -170.0f);
}

TEST(AdjustedCorners, WallsMoveDownFloorAndCeilingStayAndTinyOffsetsChangeNothing) {
  const auto wall = surface_with(profile::SurfaceRole::FrontWall, kFrontWall);
  const auto adjusted = adjusted_surface_corners(wall, 0.5f);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(adjusted[i][1], kFrontWall[i][1] - 0.5f);
    EXPECT_FLOAT_EQ(adjusted[i][0], kFrontWall[i][0]);
  }
  for (auto role : {profile::SurfaceRole::Floor, profile::SurfaceRole::Ceiling})
    EXPECT_EQ(adjusted_surface_corners(surface_with(role, kFrontWall), 0.5f), kFrontWall);
  EXPECT_EQ(adjusted_surface_corners(wall, 1e-8f), kFrontWall);
  EXPECT_NE(adjusted_surface_corners(surface_with(profile::SurfaceRole::Custom, kFrontWall), 0.5f),
            kFrontWall);
}

TEST(SurfaceViewProjection, HeadingThirtyPutsTheTurnedDirectionOnTheViewAxis) {
  ViewState view;
  view.yaw_deg = 30.0f;
  const auto m = surface_view_projection(view, surface_with(profile::SurfaceRole::FrontWall, kFrontWall));
  ASSERT_TRUE(m.has_value());
  const float s = std::sin(30.0f * kDegreesToRadians);
  const float c = std::cos(30.0f * kDegreesToRadians);
  // A point along the world direction (-sin 30, 0, -cos 30) at the wall's distance.
  const auto clip = mat4_transform(*m, {-s * 2.0f / c, 0.0f, -2.0f, 1.0f});
  // The view axis (0, 0, -1) meets this wall at x = 0, y = 0, which the matrix maps to
  // ndc (0, -0.2): the wall is off-centre vertically.
  const auto axis_clip =
      mat4_transform(*off_axis_projection(kFrontWall, 0.01f, 100.0f), {0.0f, 0.0f, -2.0f, 1.0f});
  EXPECT_NEAR(clip[0] / clip[3], axis_clip[0] / axis_clip[3], 1e-5);
  EXPECT_NEAR(clip[1] / clip[3], axis_clip[1] / axis_clip[3], 1e-5);
}

TEST(SurfaceViewProjection, PositivePitchLooksUp) {
  ViewState view;
  view.pitch_deg = 10.0f;
  const auto m = *surface_view_projection(view, surface_with(profile::SurfaceRole::FrontWall, kFrontWall));
  // Looking up, a point straight ahead at eye height moves down on the wall.
  const auto clip = mat4_transform(m, {0.0f, 0.0f, -2.0f, 1.0f});
  const auto level =
      mat4_transform(*off_axis_projection(kFrontWall, 0.01f, 100.0f), {0.0f, 0.0f, -2.0f, 1.0f});
  EXPECT_LT(clip[1] / clip[3], level[1] / level[3]);
}

TEST(ViewRightVector, PointsRightOfTheHeading) {
  const struct {
    float yaw;
    Vec3 right;
  } cases[] = {{0, {1, 0, 0}}, {90, {0, 0, -1}}, {-90, {0, 0, 1}}, {180, {-1, 0, 0}}};
  for (const auto& c : cases) {
    ViewState view;
    view.yaw_deg = c.yaw;
    const auto v = view_right_vector(view);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(v[i], c.right[i], 1e-6) << "yaw " << c.yaw;
  }
}

TEST(ViewRotation, PositiveHeadingLooksAlongMinusX) {
  // At heading +90 the viewer looks along -x: the world direction -x lands on the view axis.
  const auto v = view_rotation(90.0f, 0.0f);
  const auto p = mat4_transform(v, {-1.0f, 0.0f, 0.0f, 0.0f});
  EXPECT_NEAR(p[0], 0.0f, 1e-6);
  EXPECT_NEAR(p[2], -1.0f, 1e-6);
}

}  // namespace
}  // namespace ostrel::renderer
