// Touch drags on the projection with an injected clock: the dead zone, the counted moves, the
// tap and fling classification, the inertia that continues a fling, the touch mapping, one drag
// at a time, the surface hit test on the three-wall room, and the mouse drag.
#include <chrono>
#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "app/touch_gestures.h"
#include "wizard/wizard.h"

namespace ostrel::app {

using namespace ostrel::runtime;
namespace {

using namespace std::chrono_literals;

class TouchTest : public ::testing::Test {
 protected:
  SharedStateHandle shared = SharedStateHandle::make();
  TouchClock::time_point now = TouchClock::time_point{} + 1h;

  TapOutcome at(TouchStage stage, double x, double y = 500.0, std::uint64_t id = 1) {
    return handle_projection_touch(shared, ProjectionTouch{x, y, id, stage}, now);
  }
  TapOutcome after(std::chrono::milliseconds dt, TouchStage stage, double x, double y = 500.0,
                   std::uint64_t id = 1) {
    now += dt;
    return at(stage, x, y, id);
  }
  float yaw() const {
    return shared.with_read([](const SharedState& s) { return s.yaw_degrees; });
  }
  PointerDragState drag() const {
    return shared.with_read([](const SharedState& s) { return s.pointer_drag; });
  }
  void with_profile(const std::function<void(profile::RoomProfile&)>& edit) {
    auto room = wizard::three_wall_room_profile();
    edit(room);
    shared.with_write([&](SharedState& s) { s.active_profile = std::move(room); });
  }
};

TEST_F(TouchTest, DragUnder25PixelsNeverTurns) {
  at(TouchStage::Started, 100);
  for (double x : {110.0, 120.0, 124.0, 100.0, 125.0}) after(40ms, TouchStage::Moved, x);
  const auto out = after(400ms, TouchStage::Ended, 125);
  EXPECT_EQ(yaw(), 0.0f);
  ASSERT_TRUE(out.fling_velocity.has_value());
  EXPECT_EQ(*out.fling_velocity, 0.0f);
  EXPECT_FALSE(out.is_tap);  // 560 ms is too long for a tap
  EXPECT_FALSE(drag().active);
}

TEST_F(TouchTest, CountedMovesStartFromThePreviousMove) {
  // Width 1920 (no profile), 360 degrees across it: 10 px turn 1.875 degrees.
  at(TouchStage::Started, 100);
  after(16ms, TouchStage::Moved, 110);  // dead zone
  EXPECT_EQ(yaw(), 0.0f);
  after(16ms, TouchStage::Moved, 130);  // 30 px out: counts the 20 px since the last move
  EXPECT_FLOAT_EQ(yaw(), 3.75f);
  after(16ms, TouchStage::Moved, 330);
  EXPECT_FLOAT_EQ(yaw(), 41.25f);
  // Inverted, the same finger turns the other way.
  shared.with_write([](SharedState& s) { s.config.touch_invert = true; });
  after(16ms, TouchStage::Moved, 430);
  EXPECT_FLOAT_EQ(yaw(), 22.5f);
}

TEST_F(TouchTest, TapsAndSlowReleases) {
  at(TouchStage::Started, 100, 100);
  auto tap = after(200ms, TouchStage::Ended, 112, 116);  // 20 px away
  EXPECT_TRUE(tap.is_tap);
  EXPECT_EQ(tap.fling_velocity, 0.0f);
  EXPECT_DOUBLE_EQ(tap.horizontal_distance, 12.0);

  at(TouchStage::Started, 100, 100);
  auto slow = after(300ms, TouchStage::Ended, 112, 116);
  EXPECT_FALSE(slow.is_tap);
  EXPECT_EQ(slow.fling_velocity, 0.0f);

  // A drag that left the dead zone and came back in time is still a tap.
  at(TouchStage::Started, 100, 100);
  after(50ms, TouchStage::Moved, 160, 100);
  after(50ms, TouchStage::Moved, 105, 100);
  EXPECT_TRUE(after(50ms, TouchStage::Ended, 105, 100).is_tap);

  // Another finger's end, or a move without a drag, changes nothing.
  EXPECT_FALSE(after(10ms, TouchStage::Ended, 0, 0, 7).fling_velocity.has_value());
  after(10ms, TouchStage::Moved, 900);
  EXPECT_EQ(drag().active, false);
}

TEST_F(TouchTest, FlingKeepsTurningAndStopsAtTwoDegreesPerSecond) {
  at(TouchStage::Started, 100);
  for (int i = 1; i <= 10; ++i) after(10ms, TouchStage::Moved, 100 + 30.0 * i);
  const float at_release = yaw();
  const auto out = after(20ms, TouchStage::Ended, 400);
  ASSERT_TRUE(out.fling_velocity.has_value());
  EXPECT_LE(std::abs(*out.fling_velocity), 540.0f);
  EXPECT_LT(*out.fling_velocity, -40.0f);  // the drag's own sense: yaw went up, the step is negative
  EXPECT_DOUBLE_EQ(out.horizontal_distance, 300.0);

  YawInertia inertia;
  inertia.after_release(out, now);
  ASSERT_TRUE(inertia.active());
  float turned = at_release;
  int steps = 0;
  while (auto change = inertia.step(now += 16ms)) {
    turned -= *change;
    ++steps;
    ASSERT_LT(steps, 1000);
  }
  EXPECT_GT(turned, at_release + 5.0f);  // continues in the drag's sense
  EXPECT_LE(std::abs(inertia.velocity()), 2.0f);
  EXPECT_FALSE(inertia.step(now += 16ms).has_value());

  // A long pause before a step counts 0.05 s at most.
  inertia.start(100.0f, now);
  EXPECT_FLOAT_EQ(*inertia.step(now + 10s), 5.0f);
}

TEST_F(TouchTest, NoInertiaForTapsShortOrSlowFlings) {
  YawInertia inertia;
  const struct {
    TapOutcome outcome;
    bool starts;
  } cases[] = {
      {{-300.0f, 300.0, false}, true}, {{-300.0f, 300.0, true}, false}, {{-300.0f, 50.0, false}, false},
      {{-40.0f, 300.0, false}, false}, {{41.0f, 51.0, false}, true},
  };
  for (const auto& c : cases) {
    inertia.start(500.0f, now);
    inertia.after_release(c.outcome, now);
    EXPECT_EQ(inertia.active(), c.starts)
        << c.outcome.horizontal_distance << " " << *c.outcome.fling_velocity;
  }
}

TEST_F(TouchTest, OneDragAtATimeForEverySource) {
  // A forwarded start (pointer 0) holds the drag; the window's finger is ignored until the
  // forwarded end arrives.
  at(TouchStage::Started, 100, 500, 0);
  at(TouchStage::Started, 100, 500, 5);
  after(16ms, TouchStage::Moved, 600, 500, 5);
  EXPECT_EQ(yaw(), 0.0f);
  EXPECT_FALSE(after(16ms, TouchStage::Ended, 600, 500, 5).fling_velocity.has_value());
  EXPECT_TRUE(after(16ms, TouchStage::Ended, 100, 500, 0).fling_velocity.has_value());
  at(TouchStage::Started, 100, 500, 5);
  EXPECT_EQ(drag().pointer_id, 5u);
}

TEST_F(TouchTest, SettingsAndTouchMapping) {
  shared.with_write([](SharedState& s) { s.config.touch_enabled = false; });
  at(TouchStage::Started, 100);
  EXPECT_FALSE(drag().active);
  shared.with_write([](SharedState& s) { s.config.touch_enabled = true; });

  with_profile([](profile::RoomProfile& r) { r.touch_mapping = profile::TouchMapping{false, std::nullopt}; });
  at(TouchStage::Started, 100);
  EXPECT_FALSE(drag().active);

  // Region 200..600 x 0..1080, 400 wide: a start outside is ignored, one inside keeps turning
  // when it leaves.
  with_profile([](profile::RoomProfile& r) {
    r.touch_mapping = profile::TouchMapping{true, profile::ViewportRect{200, 0, 400, 1080}};
  });
  EXPECT_DOUBLE_EQ(touch_drag_width(shared.with_read([](const SharedState& s) { return s.active_profile; })),
                   400.0);
  at(TouchStage::Started, 100);
  after(16ms, TouchStage::Moved, 180);
  EXPECT_FALSE(drag().active);
  at(TouchStage::Started, 600, 1080);  // edges count
  ASSERT_TRUE(drag().active);
  after(16ms, TouchStage::Moved, 640, 1080);
  after(16ms, TouchStage::Moved, 700, 1080);
  EXPECT_FLOAT_EQ(yaw(), 100.0f / 400.0f * 360.0f);
}

TEST(SurfaceAtPoint, FindsTheEnabledSurfacesOfTheThreeWallRoom) {
  auto room = wizard::three_wall_room_profile(1920, 1080);
  ASSERT_EQ(room.surfaces.size(), 3u);
  for (const auto& s : room.surfaces) {
    const auto& r = s.viewport_rect;
    EXPECT_TRUE(surface_at_point(room.surfaces, r.x + r.w / 2.0, r.y + r.h / 2.0)) << r.x;
    EXPECT_TRUE(surface_at_point(room.surfaces, r.x + r.w, r.y + r.h)) << r.x;  // edges included
  }
  EXPECT_FALSE(surface_at_point(room.surfaces, 1920.5, 10.0));
  EXPECT_FALSE(surface_at_point(room.surfaces, -1.0, 10.0));
  EXPECT_FALSE(surface_at_point({}, 10.0, 10.0));
  // The middle wall disabled: its centre, away from the neighbours' edges, is off every surface.
  const auto middle = room.surfaces[1].viewport_rect;
  room.surfaces[1].enabled = false;
  EXPECT_FALSE(surface_at_point(room.surfaces, middle.x + middle.w / 2.0, middle.y + middle.h / 2.0));
}

TEST(MouseDragTest, DeadZoneSmoothingAndRelease) {
  MouseDrag drag;
  auto t = TouchClock::time_point{} + 1h;
  EXPECT_FALSE(drag.move(10, 10, 1920, 360, false, t).has_value());
  drag.press(100, 100, t);
  EXPECT_EQ(*drag.move(120, 100, 1920, 360, false, t += 10ms), 0.0);
  const double step = *drag.move(140, 100, 1920, 360, false, t += 10ms);
  EXPECT_DOUBLE_EQ(step, -20.0 / 1920.0 * 360.0);  // raises the yaw, like a touch drag
  const auto released = drag.release(140, 100);
  ASSERT_TRUE(released.has_value());
  EXPECT_TRUE(released->dragging);
  EXPECT_DOUBLE_EQ(released->distance, 40.0);
  EXPECT_FLOAT_EQ(released->velocity, -375.0f * 0.55f);
  EXPECT_FALSE(drag.pressed());
}

}  // namespace
// Window pixels meet the room's mosaic pixels: a 1920 x 1080 mosaic stretched over windows of
// other sizes puts each wall's centre where the window shows it, and a drag across the whole
// window turns the full sensitivity.
TEST_F(TouchTest, WindowPixelsAreMappedIntoTheMosaic) {
  const auto room = wizard::three_wall_room_profile();
  ASSERT_EQ(room.reference_mosaic_width, 1920u);
  ASSERT_EQ(room.reference_mosaic_height, 1080u);
  struct Case {
    double window_w, window_h;
  };
  for (const Case c : {Case{1920, 1080}, Case{5760, 1080}, Case{3840, 2160}, Case{1280, 720}}) {
    const PointerSpace space = pointer_space(&room, c.window_w, c.window_h);
    for (const auto& surface : room.surfaces) {
      const auto& r = surface.viewport_rect;
      // The wall's centre as the renderer draws it in this window.
      const double x = (r.x + r.w / 2.0) * c.window_w / 1920.0, y = (r.y + r.h / 2.0) * c.window_h / 1080.0;
      const auto [mx, my] = space.to_mosaic(x, y);
      EXPECT_NEAR(mx, r.x + r.w / 2.0, 1e-6) << c.window_w;
      EXPECT_NEAR(my, r.y + r.h / 2.0, 1e-6) << c.window_w;
      EXPECT_TRUE(surface_at_point(room.surfaces, mx, my)) << c.window_w;
    }
    // Past the window's right edge is past the mosaic's.
    EXPECT_FALSE(surface_at_point(room.surfaces, space.to_mosaic(c.window_w + 10, 10)[0], 10)) << c.window_w;
  }
  // Without a reference size the rectangles are window pixels.
  auto bare = room.clone();
  bare.reference_mosaic_width = 0;
  const auto [x, y] = pointer_space(&bare, 5760, 1080).to_mosaic(2880, 540);
  EXPECT_DOUBLE_EQ(x, 2880);
  EXPECT_DOUBLE_EQ(y, 540);
  EXPECT_DOUBLE_EQ(pointer_space(nullptr, 5760, 1080).to_mosaic(7, 8)[0], 7);

  // The region of the touch mapping (mosaic pixels: the front wall) takes the touch at the front
  // wall's centre, and the drag width is the region's width as the window shows it.
  with_profile([](profile::RoomProfile& r) {
    r.touch_mapping = profile::TouchMapping{true, profile::ViewportRect{640, 0, 640, 1080}};
  });
  const PointerSpace wide = pointer_space(&room, 5760, 1080);
  handle_projection_touch(shared, ProjectionTouch{2880, 540, 1, TouchStage::Started}, now, wide);
  ASSERT_TRUE(drag().active);
  now += 16ms;
  handle_projection_touch(shared, ProjectionTouch{2900, 540, 1, TouchStage::Moved}, now, wide);  // dead zone
  now += 16ms;
  handle_projection_touch(shared, ProjectionTouch{2900 + 480, 540, 1, TouchStage::Moved}, now, wide);
  // The region's 640 mosaic pixels are 1920 window pixels, one full turn: 480 px turn 90 degrees.
  EXPECT_NEAR(yaw(), 90.0f, 1e-3);
  now += 16ms;
  handle_projection_touch(shared, ProjectionTouch{3380, 540, 1, TouchStage::Ended}, now, wide);
  // A start at the right wall's centre lies outside the front-wall region.
  handle_projection_touch(shared, ProjectionTouch{4800, 540, 1, TouchStage::Started}, now, wide);
  EXPECT_FALSE(drag().active);
}

}  // namespace ostrel::app
