// Fingers on 3D objects in the projection window on a real X server, with synthetic SDL touch
// events: dragging by the view's right vector, two-finger pinch and twist, a second finger on
// empty space turning the view, a drag after the object's deletion, touches SDL makes from the
// mouse; and the window's input shape in the object-only display.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/input_shape.h"
#include "renderer/overlay_region.h"
#include "renderer/renderer.h"
#include "support/window_harness.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeCommand;
namespace ma = model_asset;

constexpr int kWidth = 1920, kHeight = 1080;

class ObjectTouchWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "no X server: " << display_.error();
  }
  PrivateDisplay display_;
};

Guarded<ma::ObjectScene> touch_scene_of(LoopFixture& fx) {
  return fx.shared.with_read([](const runtime::SharedState& s) { return s.object_scene; });
}

bool touch_projection_shown(LoopFixture& fx) {
  return fx.shared.with_read([](const runtime::SharedState& s) { return s.projection_window_visible; });
}

// Makes one cube at `position` the only object and waits until the loop has handed it to the
// renderer, so that a touch that follows is picked against it rather than against the objects
// before. Commands and window events reach the loop by separate queues: the scene is first
// emptied, which hides the projection, and the cube's list then shows it again, which the loop
// does only once the renderer holds that list.
Uuid put_single_cube(LoopFixture& fx, renderer::Vec3 position) {
  touch_scene_of(fx).with_write([](ma::ObjectScene& s) { ma::clear_scene_objects(s); });
  fx.sender.send(RuntimeCommand::SyncObjects{runtime::shared_payload(std::vector<ma::SceneObject>{})});
  EXPECT_TRUE(wait_until([&] { return !touch_projection_shown(fx); }, 10s));
  auto [id, visible] = touch_scene_of(fx).with_write([&](ma::ObjectScene& s) {
    const auto cube = ma::add_primitive_cube(s, std::nullopt);
    (void)ma::apply_object_transform(s.objects, cube.id, {position, {0, 0, 0}, 0.5f});
    return std::pair(cube.id, ma::visible_scene_objects(s.objects));
  });
  fx.sender.send(RuntimeCommand::SyncObjects{runtime::shared_payload(visible)});
  EXPECT_TRUE(wait_until([&] { return touch_projection_shown(fx); }, 10s));
  return id;
}

ma::ObjectTransform touch_transform_of(LoopFixture& fx) {
  return touch_scene_of(fx).with_read([](const ma::ObjectScene& s) {
    return s.objects.empty() ? ma::ObjectTransform{} : s.objects[0].transform;
  });
}

std::size_t touch_object_count(LoopFixture& fx) {
  return touch_scene_of(fx).with_read([](const ma::ObjectScene& s) { return s.objects.size(); });
}

float touch_yaw_of(LoopFixture& fx) {
  return fx.shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; });
}

// The window point a room point (seen from the room's eye) is drawn at, on the first enabled
// surface whose viewport holds it, through the projection and window mapping the renderer uses.
std::optional<std::array<double, 2>> touch_window_point(const profile::RoomProfile& profile, float yaw,
                                                        const renderer::Vec3& room) {
  const auto& eye = renderer::kRoomEyePosition;
  const renderer::Vec3 p{room[0] - eye[0], room[1] - eye[1], room[2] - eye[2]};
  const renderer::ViewState view{profile.forward_direction, yaw, 0.0f, 0.0f, 0.0f, profile.near_plane,
                                 profile.far_plane};
  for (const auto* surface : renderer::enabled_surfaces_of(profile)) {
    const auto vp = renderer::surface_view_projection(view, *surface);
    if (!vp) continue;
    const auto rect = renderer::surface_viewport_px(profile, *surface, {kWidth, kHeight});
    const renderer::ViewportPx viewport{rect[0], rect[1], rect[2], rect[3]};
    const auto at = renderer::project_to_window(*vp, p[0], p[1], p[2], viewport);
    if (!at || at->x < viewport.x || at->x > viewport.x + viewport.w || at->y < viewport.y ||
        at->y > viewport.y + viewport.h)
      continue;
    return std::array<double, 2>{at->x, at->y};
  }
  return std::nullopt;
}

void touch_finger(Uint32 type, SDL_FingerID id, double x, double y, SDL_TouchID device = 1) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.touchId = device;
  e.tfinger.fingerId = id;
  e.tfinger.x = static_cast<float>(x / kWidth);
  e.tfinger.y = static_cast<float>(y / kHeight);
  e.tfinger.timestamp = SDL_GetTicks();
  SDL_PushEvent(&e);
}

bool touch_near(float a, float b, float tolerance = 0.02f) { return std::abs(a - b) <= tolerance; }

// The smallest turn from `from` to `to`, in degrees.
float touch_turn(float from, float to) {
  float d = to - from;
  while (d > 180.0f) d -= 360.0f;
  while (d < -180.0f) d += 360.0f;
  return d;
}

// The cube straight ahead at eye level: the centre of the front wall at heading 0.
constexpr renderer::Vec3 kAhead{0.0f, renderer::kRoomEyePosition[1], -2.0f};

TEST_F(ObjectTouchWindowTest, FingersDragPinchAndTwistObjectsAndNeverTurnTheView) {
  LoopFixture fx;
  const profile::RoomProfile profile = fx.profile;
  fx.run(fx.inputs(), [&] {
    // One finger, heading 0: 100 px right is +0.6 m in x; the view stays put.
    put_single_cube(fx, kAhead);
    const auto at = touch_window_point(profile, 0.0f, kAhead);
    ASSERT_TRUE(at);
    const auto [x, y] = *at;
    touch_finger(SDL_FINGERDOWN, 1, x, y);
    touch_finger(SDL_FINGERMOTION, 1, x + 100, y);
    EXPECT_TRUE(
        wait_until([&] { return touch_near(touch_transform_of(fx).position_m[0], 0.6f, 0.001f); }, 10s))
        << touch_transform_of(fx).position_m[0];
    touch_finger(SDL_FINGERUP, 1, x + 100, y);
    EXPECT_EQ(touch_yaw_of(fx), 0.0f);

    // Heading 90: the same drag is -0.6 m in z.
    fx.shared.with_write([](runtime::SharedState& s) { s.yaw_degrees = 90.0f; });
    put_single_cube(fx, {-2.0f, kAhead[1], 0.0f});
    const auto turned = touch_window_point(profile, 90.0f, {-2.0f, kAhead[1], 0.0f});
    ASSERT_TRUE(turned);
    touch_finger(SDL_FINGERDOWN, 2, (*turned)[0], (*turned)[1]);
    touch_finger(SDL_FINGERMOTION, 2, (*turned)[0] + 100, (*turned)[1]);
    EXPECT_TRUE(
        wait_until([&] { return touch_near(touch_transform_of(fx).position_m[2], -0.6f, 0.001f); }, 10s))
        << touch_transform_of(fx).position_m[2];
    touch_finger(SDL_FINGERUP, 2, (*turned)[0] + 100, (*turned)[1]);
    EXPECT_EQ(touch_yaw_of(fx), 90.0f);
    fx.shared.with_write([](runtime::SharedState& s) { s.yaw_degrees = 0.0f; });

    // Two fingers: the distance doubled is a factor 1.35, then halved 0.75.
    put_single_cube(fx, kAhead);
    touch_finger(SDL_FINGERDOWN, 3, x, y);
    touch_finger(SDL_FINGERDOWN, 4, x + 40, y);
    touch_finger(SDL_FINGERMOTION, 4, x + 80, y);
    EXPECT_TRUE(
        wait_until([&] { return touch_near(touch_transform_of(fx).scale, 0.5f * 1.35f, 1e-4f); }, 10s))
        << touch_transform_of(fx).scale;
    touch_finger(SDL_FINGERMOTION, 4, x + 40, y);
    EXPECT_TRUE(wait_until(
        [&] { return touch_near(touch_transform_of(fx).scale, 0.5f * 1.35f * 0.75f, 1e-4f); }, 10s))
        << touch_transform_of(fx).scale;
    // A twist across atan2's +-180 line turns by the small angle (about 2.3 degrees): first to
    // just above the line (about 178.9 degrees from the pair's start), then just below it.
    touch_finger(SDL_FINGERMOTION, 4, x - 50, y + 1);
    EXPECT_TRUE(wait_until(
        [&] {
          return touch_near(std::abs(touch_turn(0.0f, touch_transform_of(fx).rotation_degrees[0])), 178.85f,
                            0.05f);
        },
        10s))
        << touch_transform_of(fx).rotation_degrees[0];
    const float before = touch_transform_of(fx).rotation_degrees[0];
    touch_finger(SDL_FINGERMOTION, 4, x - 50, y - 1);
    EXPECT_TRUE(wait_until(
        [&] {
          return touch_near(std::abs(touch_turn(before, touch_transform_of(fx).rotation_degrees[0])), 2.29f,
                            0.05f);
        },
        10s))
        << touch_transform_of(fx).rotation_degrees[0] << " from " << before;
    touch_finger(SDL_FINGERUP, 3, x, y);
    touch_finger(SDL_FINGERUP, 4, x - 50, y - 1);
    EXPECT_EQ(touch_yaw_of(fx), 0.0f);

    // A second finger on empty space turns the view while the first keeps its object.
    put_single_cube(fx, kAhead);
    touch_finger(SDL_FINGERDOWN, 5, x, y);
    touch_finger(SDL_FINGERDOWN, 6, x + 600, y + 300);
    touch_finger(SDL_FINGERMOTION, 6, x + 300, y + 300);
    EXPECT_TRUE(wait_until([&] { return touch_yaw_of(fx) != 0.0f; }, 10s));
    const float yaw = touch_yaw_of(fx);
    // The first finger drags along the right vector of the view as it is turned now.
    const float h =
        renderer::view_heading(profile.forward_direction, yaw, 0.0f) * renderer::kDegreesToRadians;
    const renderer::Vec3 dragged{0.3f * std::cos(h), kAhead[1], -2.0f - 0.3f * std::sin(h)};
    touch_finger(SDL_FINGERMOTION, 5, x + 50, y);
    EXPECT_TRUE(wait_until(
        [&] {
          const auto p = touch_transform_of(fx).position_m;
          return touch_near(p[0], dragged[0], 0.001f) && touch_near(p[2], dragged[2], 0.001f);
        },
        10s))
        << touch_transform_of(fx).position_m[0] << "," << touch_transform_of(fx).position_m[2];
    touch_finger(SDL_FINGERUP, 5, x + 50, y);
    // A finger landing on the object ends the view drag there, with no fling: lifting the view's
    // finger afterwards leaves the view where it is.
    const auto on_dragged = touch_window_point(profile, yaw, dragged);
    ASSERT_TRUE(on_dragged);
    const auto [dx, dy] = *on_dragged;
    touch_finger(SDL_FINGERDOWN, 8, dx, dy);
    touch_finger(SDL_FINGERMOTION, 8, dx, dy - 10);
    EXPECT_TRUE(wait_until(
        [&] { return touch_near(touch_transform_of(fx).position_m[1], kAhead[1] + 0.06f, 0.001f); }, 10s))
        << touch_transform_of(fx).position_m[1];
    touch_finger(SDL_FINGERUP, 6, x + 300, y + 300);

    // The object deleted under the finger: further moves change nothing. The touches after them
    // on a new cube show that the loop has handled them.
    touch_scene_of(fx).with_write([](ma::ObjectScene& s) { ma::clear_scene_objects(s); });
    fx.sender.send(RuntimeCommand::SyncObjects{runtime::shared_payload(std::vector<ma::SceneObject>{})});
    EXPECT_TRUE(wait_until([&] { return !touch_projection_shown(fx); }, 10s));
    touch_finger(SDL_FINGERMOTION, 8, dx + 400, dy);
    touch_finger(SDL_FINGERUP, 8, dx + 400, dy);
    put_single_cube(fx, dragged);
    touch_finger(SDL_FINGERDOWN, 9, dx, dy);
    touch_finger(SDL_FINGERMOTION, 9, dx, dy - 100);
    EXPECT_TRUE(wait_until(
        [&] { return touch_near(touch_transform_of(fx).position_m[1], kAhead[1] + 0.6f, 0.001f); }, 10s))
        << touch_transform_of(fx).position_m[1];
    touch_finger(SDL_FINGERUP, 9, dx, dy - 100);
    EXPECT_EQ(touch_object_count(fx), 1u);
    EXPECT_NEAR(touch_transform_of(fx).position_m[0], dragged[0], 1e-6f);
    EXPECT_EQ(touch_yaw_of(fx), yaw);

    // Touches SDL makes from the mouse never reach objects.
    fx.shared.with_write([](runtime::SharedState& s) { s.yaw_degrees = 0.0f; });
    put_single_cube(fx, kAhead);
    touch_finger(SDL_FINGERDOWN, 7, x, y, SDL_MOUSE_TOUCHID);
    touch_finger(SDL_FINGERMOTION, 7, x + 100, y, SDL_MOUSE_TOUCHID);
    touch_finger(SDL_FINGERUP, 7, x + 100, y, SDL_MOUSE_TOUCHID);
    EXPECT_TRUE(wait_until([&] { return touch_yaw_of(fx) != 0.0f; }, 10s));  // the view took it
    EXPECT_EQ(touch_transform_of(fx).position_m[0], 0.0f);
  });
}

// Which pixels a list of rectangles covers, as a set over the window.
std::vector<bool> touch_shape_coverage(const std::vector<platform::ShapeRect>& rects) {
  std::vector<bool> on(static_cast<std::size_t>(kWidth) * kHeight, false);
  for (const auto& r : rects)
    for (int y = std::max(r.top, 0); y < std::min(r.bottom, kHeight); ++y)
      for (int x = std::max(r.left, 0); x < std::min(r.right, kWidth); ++x)
        on[static_cast<std::size_t>(y) * kWidth + x] = true;
  return on;
}

TEST_F(ObjectTouchWindowTest, ObjectOnlyDisplayTakesInputOnTheSilhouettePanelsAndPill) {
  LoopFixture fx;
  auto in = fx.inputs();
  struct FixedOverlay : app::OperatorOverlay {
    void draw(app::OverlayFrameInput& frame, app::OperatorUiState&) override {
      frame.overlay_panel_rects.push_back({100.0f, 100.0f, 400.0f, 300.0f});
      frame.pill_rect = app::PointBox{0.0f, 500.0f, 200.0f, 540.0f};
    }
  };
  in.operator_ui = std::make_shared<FixedOverlay>();
  const profile::RoomProfile profile = fx.profile;
  std::optional<std::vector<platform::ShapeRect>> shaped;
  const auto centre = touch_window_point(profile, 0.0f, kAhead);
  ASSERT_TRUE(centre);
  const auto covers_centre = [&](const std::vector<platform::ShapeRect>& rects) {
    return std::any_of(rects.begin(), rects.end(), [&](const platform::ShapeRect& r) {
      return r.left <= (*centre)[0] && (*centre)[0] < r.right && r.top <= (*centre)[1] &&
             (*centre)[1] < r.bottom;
    });
  };
  fx.run(std::move(in), [&] {
    auto id = find_projection_window(10s);
    ASSERT_TRUE(id);
    const std::uint64_t xid = std::stoull(*id, nullptr, 0);
    put_single_cube(fx, kAhead);
    ASSERT_TRUE(fx.wait_drawn([](const LoopFixture::Drawn& d) { return d.projection_visible; }));
    ASSERT_TRUE(wait_until(
        [&] {
          auto r = platform::window_input_shape_by_id(xid);
          if (!r || !covers_centre(*r)) return false;
          shaped = *r;
          return true;
        },
        10s));
  });
  // The cube as the object pass draws it on every enabled surface, with the overlay's shapes.
  renderer::OverlayRegionInputs expected_in;
  expected_in.projection_visible = true;
  expected_in.object_only_display = true;
  expected_in.panel_rects.push_back({100.0f, 100.0f, 400.0f, 300.0f});
  expected_in.menu_pill_visible = true;
  expected_in.menu_pill = {0.0f, 500.0f, 200.0f, 540.0f};
  const renderer::ViewState view{profile.forward_direction, 0, 0, 0, 0, profile.near_plane,
                                 profile.far_plane};
  const auto& eye = renderer::kRoomEyePosition;
  const auto model = renderer::mat4_multiply(renderer::translation({-eye[0], -eye[1], -eye[2]}),
                                             renderer::object_model_matrix({kAhead, {0, 0, 0}, 0.5f}));
  for (const auto* surface : renderer::enabled_surfaces_of(profile)) {
    const auto vp = renderer::surface_view_projection(view, *surface);
    if (!vp) continue;
    const auto rect = renderer::surface_viewport_px(profile, *surface, {kWidth, kHeight});
    expected_in.object_draws.push_back(
        {renderer::mat4_multiply(*vp, model), {rect[0], rect[1], rect[2], rect[3]}, std::nullopt});
  }
  const auto region = renderer::compute_overlay_region(expected_in);
  ASSERT_FALSE(region.span_rects.empty());
  ASSERT_TRUE(shaped);
  EXPECT_TRUE(touch_shape_coverage(*shaped) == touch_shape_coverage(renderer::region_to_shape_rects(region)));
  // The cube's centre takes input; the empty wall beside it lets clicks through.
  const auto covered = touch_shape_coverage(*shaped);
  const auto on = [&](double x, double y) {
    return covered[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)];
  };
  EXPECT_TRUE(on((*centre)[0], (*centre)[1]));
  EXPECT_FALSE(on((*centre)[0] + 400, (*centre)[1]));
  EXPECT_TRUE(on(250, 200));
}

}  // namespace
}  // namespace ostrel::test
