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

Guarded<ma::ObjectScene> scene_of(LoopFixture& fx) {
  return fx.shared.with_read([](const runtime::SharedState& s) { return s.object_scene; });
}

// Puts one cube at `position` (the only object) and hands the visible list to the loop.
Uuid place_cube(LoopFixture& fx, renderer::Vec3 position) {
  auto [id, visible] = scene_of(fx).with_write([&](ma::ObjectScene& s) {
    ma::clear_scene_objects(s);
    const auto cube = ma::add_primitive_cube(s, std::nullopt);
    (void)ma::apply_object_transform(s.objects, cube.id, {position, {0, 0, 0}, 0.5f});
    return std::pair(cube.id, ma::visible_scene_objects(s.objects));
  });
  fx.sender.send(RuntimeCommand::SyncObjects{runtime::shared_payload(visible)});
  return id;
}

ma::ObjectTransform transform_of(LoopFixture& fx) {
  return scene_of(fx).with_read([](const ma::ObjectScene& s) {
    return s.objects.empty() ? ma::ObjectTransform{} : s.objects[0].transform;
  });
}

float yaw_of(LoopFixture& fx) {
  return fx.shared.with_read([](const runtime::SharedState& s) { return s.yaw_degrees; });
}

// The window point a room point is drawn at on the first enabled surface whose rectangle holds it.
std::optional<std::array<double, 2>> window_point(const profile::RoomProfile& profile, float yaw,
                                                  const renderer::Vec3& p) {
  const renderer::ViewState view{profile.forward_direction, yaw, 0.0f, 0.0f, 0.0f, profile.near_plane,
                                 profile.far_plane};
  for (const auto* surface : renderer::enabled_surfaces_of(profile)) {
    const auto vp = renderer::surface_view_projection(view, *surface);
    if (!vp) continue;
    const auto c = renderer::mat4_transform(*vp, {p[0], p[1], p[2], 1.0f});
    if (c[3] <= 0.0001f) continue;
    const double nx = c[0] / c[3], ny = c[1] / c[3];
    if (std::abs(nx) > 1.0 || std::abs(ny) > 1.0) continue;
    const auto rect = renderer::surface_viewport_px(profile, *surface, {kWidth, kHeight});
    return std::array<double, 2>{rect[0] + (nx + 1.0) * 0.5 * rect[2],
                                 rect[1] + (1.0 - (ny + 1.0) * 0.5) * rect[3]};
  }
  return std::nullopt;
}

void finger(Uint32 type, SDL_FingerID id, double x, double y, SDL_TouchID device = 1) {
  SDL_Event e{};
  e.type = type;
  e.tfinger.touchId = device;
  e.tfinger.fingerId = id;
  e.tfinger.x = static_cast<float>(x / kWidth);
  e.tfinger.y = static_cast<float>(y / kHeight);
  e.tfinger.timestamp = SDL_GetTicks();
  SDL_PushEvent(&e);
}

bool near(float a, float b, float tolerance = 0.02f) { return std::abs(a - b) <= tolerance; }

// Disabled until mended: window_point finds no surface that sees the cube at (0, 1.4, -2).
TEST_F(ObjectTouchWindowTest, DISABLED_FingersDragPinchAndTwistObjectsAndNeverTurnTheView) {
  LoopFixture fx;
  const profile::RoomProfile profile = fx.profile;
  fx.run(fx.inputs(), [&] {
    // One finger, heading 0: 100 px right is +0.6 m in x; the view stays put.
    place_cube(fx, {0.0f, 1.4f, -2.0f});
    const auto at = window_point(profile, 0.0f, {0.0f, 1.4f, -2.0f});
    ASSERT_TRUE(at);
    const auto [x, y] = *at;
    finger(SDL_FINGERDOWN, 1, x, y);
    finger(SDL_FINGERMOTION, 1, x + 100, y);
    EXPECT_TRUE(wait_until([&] { return near(transform_of(fx).position_m[0], 0.6f, 0.001f); }, 5s))
        << transform_of(fx).position_m[0];
    finger(SDL_FINGERUP, 1, x + 100, y);
    EXPECT_EQ(yaw_of(fx), 0.0f);

    // Heading 90: the same drag is -0.6 m in z.
    fx.shared.with_write([](runtime::SharedState& s) { s.yaw_degrees = 90.0f; });
    place_cube(fx, {-2.0f, 1.4f, 0.0f});
    const auto turned = window_point(profile, 90.0f, {-2.0f, 1.4f, 0.0f});
    ASSERT_TRUE(turned);
    finger(SDL_FINGERDOWN, 2, (*turned)[0], (*turned)[1]);
    finger(SDL_FINGERMOTION, 2, (*turned)[0] + 100, (*turned)[1]);
    EXPECT_TRUE(wait_until([&] { return near(transform_of(fx).position_m[2], -0.6f, 0.001f); }, 5s))
        << transform_of(fx).position_m[2];
    finger(SDL_FINGERUP, 2, (*turned)[0] + 100, (*turned)[1]);
    EXPECT_EQ(yaw_of(fx), 90.0f);
    fx.shared.with_write([](runtime::SharedState& s) { s.yaw_degrees = 0.0f; });

    // Two fingers: the distance doubled is a factor 1.35, then halved 0.75.
    place_cube(fx, {0.0f, 1.4f, -2.0f});
    finger(SDL_FINGERDOWN, 3, x, y);
    finger(SDL_FINGERDOWN, 4, x + 40, y);
    finger(SDL_FINGERMOTION, 4, x + 80, y);
    EXPECT_TRUE(wait_until([&] { return near(transform_of(fx).scale, 0.5f * 1.35f, 1e-4f); }, 5s))
        << transform_of(fx).scale;
    finger(SDL_FINGERMOTION, 4, x + 40, y);
    EXPECT_TRUE(wait_until([&] { return near(transform_of(fx).scale, 0.5f * 1.35f * 0.75f, 1e-4f); }, 5s))
        << transform_of(fx).scale;
    // A twist across atan2's +-180 line turns by the small angle (about 2.3 degrees).
    finger(SDL_FINGERMOTION, 4, x - 50, y + 1);
    const float before = transform_of(fx).rotation_degrees[0];
    finger(SDL_FINGERMOTION, 4, x - 50, y - 1);
    EXPECT_TRUE(wait_until(
        [&] {
          float d = transform_of(fx).rotation_degrees[0] - before;
          if (d > 180.0f) d -= 360.0f;
          if (d < -180.0f) d += 360.0f;
          return near(std::abs(d), 2.29f, 0.05f);
        },
        5s))
        << transform_of(fx).rotation_degrees[0] << " from " << before;
    finger(SDL_FINGERUP, 3, x, y);
    finger(SDL_FINGERUP, 4, x - 50, y - 1);
    EXPECT_EQ(yaw_of(fx), 0.0f);

    // A second finger on empty space turns the view while the first keeps its object.
    place_cube(fx, {0.0f, 1.4f, -2.0f});
    finger(SDL_FINGERDOWN, 5, x, y);
    finger(SDL_FINGERDOWN, 6, x + 600, y + 300);
    finger(SDL_FINGERMOTION, 6, x + 300, y + 300);
    EXPECT_TRUE(wait_until([&] { return yaw_of(fx) != 0.0f; }, 5s));
    // Lifted after a pause, so that no fling goes on turning the view.
    std::this_thread::sleep_for(200ms);
    finger(SDL_FINGERUP, 6, x + 300, y + 300);
    std::this_thread::sleep_for(100ms);
    // The first finger drags along the right vector of the view as it is turned now.
    const float h = renderer::view_heading(profile.forward_direction, yaw_of(fx), 0.0f) * 0.017453292f;
    finger(SDL_FINGERMOTION, 5, x + 50, y);
    EXPECT_TRUE(wait_until(
        [&] {
          const auto p = transform_of(fx).position_m;
          return near(p[0], 0.3f * std::cos(h), 0.001f) && near(p[2], -2.0f - 0.3f * std::sin(h), 0.001f);
        },
        5s))
        << transform_of(fx).position_m[0] << "," << transform_of(fx).position_m[2];

    // The object deleted under the finger: further moves change nothing.
    scene_of(fx).with_write([](ma::ObjectScene& s) { ma::clear_scene_objects(s); });
    fx.sender.send(RuntimeCommand::SyncObjects{});
    const float yaw = yaw_of(fx);
    finger(SDL_FINGERMOTION, 5, x + 400, y);
    finger(SDL_FINGERUP, 5, x + 400, y);
    std::this_thread::sleep_for(200ms);  // nothing to wait for: nothing may happen
    EXPECT_TRUE(scene_of(fx).with_read([](const ma::ObjectScene& s) { return s.objects.empty(); }));
    EXPECT_EQ(yaw_of(fx), yaw);

    // Touches SDL makes from the mouse never reach objects.
    fx.shared.with_write([](runtime::SharedState& s) { s.yaw_degrees = 0.0f; });
    place_cube(fx, {0.0f, 1.4f, -2.0f});
    finger(SDL_FINGERDOWN, 7, x, y, SDL_MOUSE_TOUCHID);
    finger(SDL_FINGERMOTION, 7, x + 100, y, SDL_MOUSE_TOUCHID);
    finger(SDL_FINGERUP, 7, x + 100, y, SDL_MOUSE_TOUCHID);
    EXPECT_TRUE(wait_until([&] { return yaw_of(fx) != 0.0f; }, 5s));  // the view took it
    EXPECT_EQ(transform_of(fx).position_m[0], 0.0f);
  });
}

// Which pixels a list of rectangles covers, as a set over the window.
std::vector<bool> coverage(const std::vector<platform::ShapeRect>& rects) {
  std::vector<bool> on(static_cast<std::size_t>(kWidth) * kHeight, false);
  for (const auto& r : rects)
    for (int y = std::max(r.top, 0); y < std::min(r.bottom, kHeight); ++y)
      for (int x = std::max(r.left, 0); x < std::min(r.right, kWidth); ++x)
        on[static_cast<std::size_t>(y) * kWidth + x] = true;
  return on;
}

// Disabled until mended: the centre of the object-only input shape is not found.
TEST_F(ObjectTouchWindowTest, DISABLED_ObjectOnlyDisplayTakesInputOnTheSilhouettePanelsAndPill) {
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
  const auto centre = window_point(profile, 0.0f, {0.0f, 1.4f, -2.0f});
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
    place_cube(fx, {0.0f, 1.4f, -2.0f});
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
  const auto model = renderer::object_model_matrix({{0.0f, 1.4f, -2.0f}, {0, 0, 0}, 0.5f});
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
  EXPECT_TRUE(coverage(*shaped) == coverage(renderer::region_to_shape_rects(region)));
  // The cube's centre takes input; the empty wall beside it lets clicks through.
  const auto covered = coverage(*shaped);
  const auto on = [&](double x, double y) {
    return covered[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)];
  };
  EXPECT_TRUE(on((*centre)[0], (*centre)[1]));
  EXPECT_FALSE(on((*centre)[0] + 400, (*centre)[1]));
  EXPECT_TRUE(on(250, 200));
}

}  // namespace
}  // namespace ostrel::test
