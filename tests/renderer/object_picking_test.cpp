// Object picking as a pure function of the profile, the view, the target and the objects: the
// grab radius by scale, the tie-break, the surface borders, centres far outside a surface, and
// the environment camera.
#include <gtest/gtest.h>

#include <cmath>

#include "renderer/renderer.h"
#include "wizard/wizard.h"

namespace ostrel::renderer {
namespace {

namespace ma = model_asset;

struct PickScreen {
  double x = 0, y = 0;
};

class ObjectPicking : public ::testing::Test {
 protected:
  profile::RoomProfile profile = wizard::three_wall_room_profile();
  ViewState view{};
  gpu::Extent2d target{1920, 1080};

  const profile::Surface& front() const {
    for (const auto& s : profile.surfaces)
      if (s.role == profile::SurfaceRole::FrontWall) return s;
    throw std::runtime_error("no front wall");
  }
  // A point on the front wall's plane at normalised surface coordinates (u, v) in [-1, 1],
  // pulled towards the eye to `fraction` of its distance.
  ma::Vec3 on_front(float u, float v, float fraction = 0.5f) const {
    const auto& c = front().corners;
    ma::Vec3 p{};
    for (int i = 0; i < 3; ++i) {
      const float top =
          c[profile::kTopLeft][i] + (c[profile::kTopRight][i] - c[profile::kTopLeft][i]) * (u + 1) / 2;
      const float bottom = c[profile::kBottomLeft][i] +
                           (c[profile::kBottomRight][i] - c[profile::kBottomLeft][i]) * (u + 1) / 2;
      p[i] = (top + (bottom - top) * (1 - v) / 2) * fraction;
    }
    return p;
  }
  PickScreen screen_of(ma::Vec3 p, std::optional<Vec3> camera = std::nullopt) const {
    auto vp = *surface_view_projection(view, front());
    if (camera)
      vp = mat4_multiply(
          vp, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -(*camera)[0], -(*camera)[1], -(*camera)[2], 1});
    const auto c = mat4_transform(vp, {p[0], p[1], p[2], 1});
    const auto r = surface_viewport_px(profile, front(), target);
    return {r[0] + (c[0] / c[3] + 1.0) * 0.5 * r[2], r[1] + (1 - (c[1] / c[3] + 1.0) * 0.5) * r[3]};
  }
  std::optional<Uuid> pick(const std::vector<ma::SceneObject>& objects, PickScreen at,
                           std::optional<Vec3> camera = std::nullopt) const {
    return pick_object_at_screen_point(profile, view, target, objects, camera, at.x, at.y);
  }
};

ma::SceneObject object(ma::Vec3 position, float scale) {
  ma::SceneObject o;
  o.id = Uuid::new_v4();
  o.transform = {position, {0, 0, 0}, scale};
  return o;
}

TEST_F(ObjectPicking, TheGrabRadiusGrowsWithScale) {
  struct Case {
    float scale;
    double offset_px;  // below the object's centre
    bool picked;
  };
  const Case cases[] = {{0.5f, 90, true},   {0.5f, 100, false}, {0.25f, 95, true}, {2.0f, 230, true},
                        {2.0f, 240, false}, {5.0f, 310, true},  {5.0f, 330, false}};
  for (const auto& c : cases) {
    const auto o = object(on_front(0, 0), c.scale);
    const PickScreen centre = screen_of(o.transform.position_m);
    const auto picked = pick({o}, {centre.x, centre.y + c.offset_px});
    EXPECT_EQ(picked.has_value(), c.picked) << c.scale << " at " << c.offset_px;
    if (c.picked) {
      EXPECT_EQ(*picked, o.id);
    }
  }
}

TEST_F(ObjectPicking, NearestWinsAndTiesGoToTheLaterObject) {
  const auto a = object(on_front(0, 0), 0.5f);
  const auto b = object(on_front(0, 0), 0.5f);
  const auto c = object(on_front(0.2f, 0), 0.5f);
  const PickScreen at = screen_of(a.transform.position_m);
  EXPECT_EQ(pick({a, b}, at), b.id);
  EXPECT_EQ(pick({b, a}, at), a.id);
  EXPECT_EQ(pick({c, a}, at), a.id);
  const PickScreen near_c = screen_of(c.transform.position_m);
  EXPECT_EQ(pick({a, c}, near_c), c.id);
  // Hidden objects are never picked.
  auto hidden = a;
  hidden.visible = false;
  EXPECT_FALSE(pick({hidden}, at));
  EXPECT_FALSE(pick({}, at));
}

TEST_F(ObjectPicking, SurfaceBordersAndCentresFarOutside) {
  // Only the front wall takes part, so that its borders are the edge of every surface.
  for (auto& s : profile.surfaces) s.enabled = s.role == profile::SurfaceRole::FrontWall;
  const auto r = surface_viewport_px(profile, front(), target);
  const double right = r[0] + r[2];
  const auto edge = object(on_front(0.9f, 0), 0.5f);
  const double y = screen_of(edge.transform.position_m).y;
  EXPECT_EQ(pick({edge}, {right, y}), edge.id);  // the right border is inside
  EXPECT_FALSE(pick({edge}, {right + 1, y}));    // outside every surface
  // A centre 1.25 half-widths out is never picked; 1.15 is, within the radius.
  const auto far_out = object(on_front(1.25f, 0), 5.0f);
  const auto just_out = object(on_front(1.15f, 0), 5.0f);
  EXPECT_FALSE(pick({far_out}, {right, y}));
  EXPECT_EQ(pick({just_out}, {right, y}), just_out.id);
  // Nothing enabled: nothing picked.
  for (auto& s : profile.surfaces) s.enabled = false;
  EXPECT_FALSE(pick({edge}, {right, y}));
}

TEST_F(ObjectPicking, WithAnEnvironmentTheObjectIsPickedWhereItIsDrawn) {
  const auto o = object(on_front(0.5f, 0.3f, 4.0f), 0.5f);
  const Vec3 camera{0, 0, -2};  // moved 2 m forward
  const PickScreen from_origin = screen_of(o.transform.position_m);
  const PickScreen from_camera = screen_of(o.transform.position_m, camera);
  ASSERT_GT(std::hypot(from_origin.x - from_camera.x, from_origin.y - from_camera.y), 200.0);
  EXPECT_EQ(pick({o}, from_camera, camera), o.id);
  EXPECT_FALSE(pick({o}, from_origin, camera));
  EXPECT_EQ(pick({o}, from_origin), o.id);
}

}  // namespace
}  // namespace ostrel::renderer
