#include <gtest/gtest.h>

#include <functional>

#include "profile/fixtures.h"
#include "profile/profile.h"

namespace ostrel::profile {
namespace {

using namespace testing;

std::string id(int n) { return test_uuid(n).to_string(); }

struct Case {
  const char* name;
  std::function<RoomProfile()> make;
  std::string expected;  // empty = passes
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"no surfaces", [] { return profile_of({}); }, "Need at least one surface"});
  c.push_back({"nine surfaces, one enabled, count comes first",
               [] {
                 std::vector<Surface> s;
                 for (int i = 0; i < 9; ++i) {
                   Surface w = front_wall(i, -2.0f, {0, 0, 0, 0});
                   w.enabled = i == 0;
                   w.corners = {};
                   s.push_back(w);
                 }
                 auto p = profile_of(s);
                 p.near_plane = 0;
                 return p;
               },
               "Max 8 surfaces"});
  c.push_back({"near 0",
               [] {
                 auto p = profile_of({front_wall(1)});
                 p.near_plane = 0;
                 return p;
               },
               "near_plane must be > 0"});
  c.push_back({"near NaN",
               [] {
                 auto p = profile_of({front_wall(1)});
                 p.near_plane = std::nanf("");
                 return p;
               },
               "near_plane must be > 0"});
  c.push_back({"far equals near",
               [] {
                 auto p = profile_of({front_wall(1)});
                 p.near_plane = 0.5f;
                 p.far_plane = 0.5f;
                 return p;
               },
               "far_plane must be > near_plane"});
  c.push_back({"all disabled",
               [] {
                 auto s = front_wall(1);
                 s.enabled = false;
                 return profile_of({s});
               },
               "At least one surface must be enabled"});
  c.push_back({"all disabled and near 0: planes come first",
               [] {
                 auto s = front_wall(1);
                 s.enabled = false;
                 auto p = profile_of({s});
                 p.near_plane = 0;
                 return p;
               },
               "near_plane must be > 0"});
  c.push_back({"two enabled front walls, one degenerate",
               [] {
                 auto b = front_wall(2, -2.0f, {1920, 0, 10, 10});
                 b.corners = {};
                 return profile_of({front_wall(1), b});
               },
               "Only one enabled front_wall allowed per profile"});
  c.push_back({"left wall with a disabled front wall",
               [] {
                 auto f = front_wall(1);
                 f.enabled = false;
                 return profile_of({f, with_role(front_wall(2), SurfaceRole::LeftWall)});
               },
               "left_wall/right_wall requires an enabled front_wall"});
  c.push_back({"right wall alone",
               [] { return profile_of({with_role(front_wall(2), SurfaceRole::RightWall)}); },
               "left_wall/right_wall requires an enabled front_wall"});
  c.push_back({"one floor only passes the role rules",
               [] { return profile_of({with_role(front_wall(2), SurfaceRole::Floor)}); }, ""});
  c.push_back({"plain front wall", [] { return profile_of({front_wall(1)}); }, ""});
  c.push_back({"degenerate (collinear)",
               [] {
                 auto s = front_wall(1);
                 s.corners = {Point3{0, 0, -2}, Point3{1, 0, -2}, Point3{2, 0, -2}, Point3{3, 0, -2}};
                 return profile_of({s});
               },
               "Degenerate surface " + id(1)});
  c.push_back({"NaN corner is degenerate",
               [] {
                 auto s = front_wall(1);
                 s.corners[0][0] = std::nanf("");
                 return profile_of({s});
               },
               "Degenerate surface " + id(1)});
  c.push_back({"BR off the plane by 0.002",
               [] {
                 auto s = front_wall(1);
                 s.corners[kBottomRight][2] += 0.002f;
                 return profile_of({s});
               },
               "Non-coplanar surface " + id(1) + " (4th corner deviates 0.0020m)"});
  c.push_back({"BR moved 0.0005 along x passes",
               [] {
                 auto s = front_wall(1);
                 s.corners[kBottomRight][0] += 0.0005f;
                 return profile_of({s});
               },
               ""});
  c.push_back({"bow-tie (BR and BL swapped)",
               [] {
                 auto s = front_wall(1);
                 std::swap(s.corners[kBottomRight], s.corners[kBottomLeft]);
                 return profile_of({s});
               },
               "Surface " + id(1) + " has self-intersecting (crossed) edges"});
  c.push_back({"trapezoid",
               [] {
                 auto s = front_wall(1);
                 s.corners[kBottomRight][0] += 0.1f;
                 return profile_of({s});
               },
               "Surface " + id(1) + " is not a parallelogram (error: 0.1000m)"});
  c.push_back({"behind the eye", [] { return profile_of({front_wall(1, 2.0f)}); },
               "Surface " + id(1) + " normal does not face eye"});
  c.push_back({"mirrored corner order",
               [] {
                 auto s = front_wall(1);
                 s.corners = {s.corners[1], s.corners[0], s.corners[3], s.corners[2]};
                 return profile_of({s});
               },
               "Surface " + id(1) + " normal does not face eye"});
  c.push_back({"too close", [] { return profile_of({front_wall(1, -0.005f)}); },
               "Surface " + id(1) + " too close to eye (d=0.0050m, near=0.0100m)"});
  c.push_back({"zero viewport",
               [] {
                 return profile_of({front_wall(1, -2.0f, {0, 0, 1920, 0})});
               },
               "Surface " + id(1) + " viewport has zero dimension"});
  c.push_back({"viewports touching along an edge",
               [] {
                 return profile_of({front_wall(1), with_role(front_wall(2, -2.0f, {1920, 0, 1920, 1080}),
                                                             SurfaceRole::Custom)});
               },
               ""});
  c.push_back({"viewports overlapping by one column",
               [] {
                 return profile_of({front_wall(1),
                                    with_role(front_wall(2, -2.0f, {1919, 0, 10, 10}), SurfaceRole::Custom)});
               },
               "Viewports overlap: " + id(1) + " vs " + id(2)});
  c.push_back({"overlap sums do not wrap at 32 bits",
               [] {
                 // 4294967295 + 2 wraps to 1 in 32 bits, which would hide the overlap.
                 return profile_of(
                     {front_wall(1, -2.0f, {4294967295u, 0, 2, 10}),
                      with_role(front_wall(2, -2.0f, {4294967295u, 0, 1, 10}), SurfaceRole::Custom)});
               },
               "Viewports overlap: " + id(1) + " vs " + id(2)});
  c.push_back({"first overlapping pair in order",
               [] {
                 return profile_of({front_wall(1, -2.0f, {0, 0, 100, 100}),
                                    with_role(front_wall(2, -2.0f, {200, 0, 100, 100}), SurfaceRole::Custom),
                                    with_role(front_wall(3, -2.0f, {250, 0, 100, 100}), SurfaceRole::Custom),
                                    with_role(front_wall(4, -2.0f, {50, 0, 100, 100}), SurfaceRole::Custom)});
               },
               "Viewports overlap: " + id(1) + " vs " + id(4)});
  c.push_back({"bounds lists every offender",
               [] {
                 auto p =
                     profile_of({front_wall(1, -2.0f, {1930, 0, 1920, 1080}),
                                 with_role(front_wall(2, -2.0f, {0, 20, 1920, 1080}), SurfaceRole::Custom),
                                 with_role(front_wall(3, -2.0f, {0, 0, 1920, 10}), SurfaceRole::Custom)});
                 p.surfaces[2].enabled = false;
                 p.reference_mosaic_width = 3840;
                 p.reference_mosaic_height = 1080;
                 return p;
               },
               "Viewport(s) exceed reference Mosaic bounds: Surface " + id(1) +
                   " viewport (1930,0,1920,1080) exceeds bounds 3840x1080; Surface " + id(2) +
                   " viewport (0,20,1920,1080) exceeds bounds 3840x1080"});
  c.push_back({"bounds sums do not wrap at 32 bits",
               [] {
                 auto p = profile_of({front_wall(1, -2.0f, {4294967295u, 0, 2, 10})});
                 p.reference_mosaic_width = 3840;
                 p.reference_mosaic_height = 1080;
                 return p;
               },
               "Viewport(s) exceed reference Mosaic bounds: Surface " + id(1) +
                   " viewport (4294967295,0,2,10) exceeds bounds 3840x1080"});
  c.push_back({"no bounds check when only one reference value is set",
               [] {
                 auto p = profile_of({front_wall(1, -2.0f, {5000, 5000, 1920, 1080})});
                 p.reference_mosaic_width = 3840;
                 return p;
               },
               ""});
  c.push_back({"a broken disabled surface does not matter",
               [] {
                 auto d = front_wall(2, 5.0f, {0, 0, 0, 0});
                 d.corners = {};
                 d.enabled = false;
                 return profile_of({front_wall(1), d});
               },
               ""});
  return c;
}

TEST(ValidateProfile, RulesInOrderWithTheirMessages) {
  for (const Case& c : cases()) {
    const auto result = validate_profile(c.make());
    if (c.expected.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << (result ? "" : result.error());
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel::profile
