// Pointer input on the projection: touches and mouse drags turn the view, a fling keeps turning it.
#include <cmath>

#include "app/window/loop_state.h"
#include "runtime/status_push.h"
#include "runtime/view_values.h"

namespace ostrel::app::window {

namespace {

// A touch position in window pixels (SDL gives it normalised to the window).
std::array<double, 2> finger_position(WindowLoopState& st, const SDL_TouchFingerEvent& f) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(st.window, &w, &h);
  return {static_cast<double>(f.x) * w, static_cast<double>(f.y) * h};
}

// A status message at most every 16 ms while the view turns under a finger or by inertia.
void publish_turn(WindowLoopState& st) {
  const auto now = Clock::now();
  if (now - st.last_status_push_at >= std::chrono::milliseconds(16)) {
    runtime::publish_status(st.shared);
    st.last_status_push_at = now;
  }
  request_redraw(st);
}

}  // namespace

void close_consumed_touch(WindowLoopState& st, const SDL_Event& ev) {
  const auto [x, y] = finger_position(st, ev.tfinger);
  const auto id = static_cast<std::uint64_t>(ev.tfinger.fingerId);
  st.shared.with_write(
      [&](runtime::SharedState& s) { (void)classify_tap(s.pointer_drag, id, x, y, TouchClock::now()); });
}

void close_consumed_mouse_release(WindowLoopState& st, const SDL_Event& ev) {
  if (ev.button.which == SDL_TOUCH_MOUSEID || ev.button.button != SDL_BUTTON_LEFT) return;
  (void)st.mouse_drag.release(ev.button.x * st.pixels_per_point, ev.button.y * st.pixels_per_point);
}

void handle_pointer_event(WindowLoopState& st, const SDL_Event& ev) {
  const auto now = TouchClock::now();
  switch (ev.type) {
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: {
      const auto [x, y] = finger_position(st, ev.tfinger);
      const TouchStage stage = ev.type == SDL_FINGERDOWN     ? TouchStage::Started
                               : ev.type == SDL_FINGERMOTION ? TouchStage::Moved
                                                             : TouchStage::Ended;
      const ProjectionTouch touch{x, y, static_cast<std::uint64_t>(ev.tfinger.fingerId), stage};
      const TapOutcome outcome = handle_projection_touch(st.shared, touch, now);
      if (stage == TouchStage::Moved) publish_turn(st);
      if (outcome.fling_velocity) st.inertia.after_release(outcome, now);
      return;
    }
    case SDL_MOUSEBUTTONDOWN: {
      // Touches arrive as touches; their mouse copies are left alone.
      if (ev.button.which == SDL_TOUCH_MOUSEID || ev.button.button != SDL_BUTTON_LEFT) return;
      const double x = ev.button.x * st.pixels_per_point, y = ev.button.y * st.pixels_per_point;
      const auto on_surface = st.shared.with_read([&](const runtime::SharedState& s) {
        return s.active_profile && surface_at_point(s.active_profile->surfaces, x, y);
      });
      if (on_surface) {
        st.inertia.stop();
        st.mouse_drag.press(x, y, now);
      }
      return;
    }
    case SDL_MOUSEMOTION: {
      if (ev.motion.which == SDL_TOUCH_MOUSEID || !st.mouse_drag.pressed()) return;
      const bool turned = st.shared.with_write([&](runtime::SharedState& s) {
        const auto step =
            st.mouse_drag.move(ev.motion.x * st.pixels_per_point, ev.motion.y * st.pixels_per_point,
                               touch_drag_width(s.active_profile), s.config.touch_sensitivity_degrees,
                               s.config.touch_invert, now);
        if (!step || *step == 0.0) return false;
        runtime::add_to_yaw(s, -static_cast<float>(*step));
        return true;
      });
      if (turned) publish_turn(st);
      return;
    }
    case SDL_MOUSEBUTTONUP: {
      if (ev.button.which == SDL_TOUCH_MOUSEID || ev.button.button != SDL_BUTTON_LEFT) return;
      if (auto released =
              st.mouse_drag.release(ev.button.x * st.pixels_per_point, ev.button.y * st.pixels_per_point))
        st.inertia.after_mouse_release(*released, now);
      return;
    }
    default:
      return;
  }
}

// One inertia step per loop turn while a fling still turns the view.
void inertia_step(WindowLoopState& st) {
  if (!st.renderer || !st.inertia.active()) return;
  const auto change = st.inertia.step(TouchClock::now());
  if (!change) return;
  st.shared.with_write([&](runtime::SharedState& s) { runtime::add_to_yaw(s, -*change); });
  publish_turn(st);
}

}  // namespace ostrel::app::window
