// Pointer input on the projection: touches and mouse drags turn the view, a fling keeps turning
// it, and a press held still on an enabled surface steps Street View forward.
#include <imgui.h>

#include <cmath>
#include <utility>

#include "app/frame_view.h"
#include "app/shown.h"
#include "app/street_view_jobs.h"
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

// Window pixels to the room's mosaic pixels, for the window as it is now.
PointerSpace space_of(const WindowLoopState& st) {
  int w = 0, h = 0;
  if (st.window) SDL_GL_GetDrawableSize(st.window, &w, &h);
  return pointer_space(&st.profile_copy, w, h);
}

// The hold's point in mosaic pixels, where the surfaces' rectangles are.
std::array<double, 2> hold_point(WindowLoopState& st) {
  const auto [x, y] = st.hold.point();
  return space_of(st).to_mosaic(x, y);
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

// Whether a point (window points) lies on the overlay: a panel, the menu pill, or what the GUI
// says it is using the pointer for.
bool over_overlay(const WindowLoopState& st, double x, double y) {
  const auto inside = [&](const std::array<float, 4>& r) {
    return x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3];
  };
  for (const auto& r : st.overlay_panel_rects)
    if (inside(r)) return true;
  if (st.menu_pill.visible && inside(st.menu_pill.rect)) return true;
  return st.gui && ImGui::GetIO().WantCaptureMouse;
}

// A hold on the projection starts only on an enabled surface, not over the overlay.
bool hold_may_start(const WindowLoopState& st, double x_px, double y_px) {
  const double scale = st.pixels_per_point > 0.0f ? st.pixels_per_point : 1.0;
  const auto [mx, my] = space_of(st).to_mosaic(x_px, y_px);
  return !over_overlay(st, x_px / scale, y_px / scale) && surface_at_point(st.profile_copy.surfaces, mx, my);
}

// When an event happened, on the loop's clock: a loop busy drawing may handle a press and its
// release together, and a hold is judged by how long the button was really down.
Clock::time_point event_time(Uint32 timestamp_ms) {
  const Uint32 age = SDL_GetTicks() - timestamp_ms;
  return Clock::now() - std::chrono::milliseconds(age < 60'000 ? age : 0);
}

// A release (or the end of a touch) of the holding pointer: a hold that was due by then fires
// before it ends. `held` is how long the window system saw the button down, when it says.
void end_hold(WindowLoopState& st, Uint32 timestamp_ms, std::optional<std::chrono::milliseconds> held = {}) {
  if (held ? st.hold.fire_if_held(*held) : st.hold.fire_if_due(event_time(timestamp_ms)))
    (void)start_hold_navigation(st.shared, st.sender, st.profile_copy, st.ui.street_view_jobs,
                                hold_point(st));
  st.hold.cancel();
}

// The window system's time of the left-button change SDL's event `pressed` reports, when its
// message came just before.
std::optional<std::uint32_t> left_button_server_ms(WindowLoopState& st, bool pressed) {
  const auto t = std::exchange(st.button_time, std::nullopt);
  if (!t || t->pressed != pressed || t->button != SDL_BUTTON_LEFT) return std::nullopt;
  return t->time_ms;
}

// The object scene, reached through the shared state whose lock is released before the
// scene's own is taken.
Guarded<model_asset::ObjectScene> object_scene_of(const WindowLoopState& st) {
  return st.shared.with_read([](const runtime::SharedState& s) { return s.object_scene; });
}

// A finger on a 3D object: a touch start on one begins its object touch, moves of such a finger
// drag it, its end lets go of it. True when the event was an object touch's (the view then never
// hears of it). Nothing here sends a command or a status message: the renderer is handed the
// objects at once and API clients see them on their next request.
bool handle_object_touch(WindowLoopState& st, const SDL_Event& ev, double x, double y) {
  // Touches SDL makes from the mouse are the mouse's: they turn the view, never objects.
  if (ev.tfinger.touchId == SDL_MOUSE_TOUCHID || !st.renderer) return false;
  renderer::Renderer& r = *st.renderer;
  const auto id = static_cast<std::uint64_t>(ev.tfinger.fingerId);
  // The view and the walk camera as they are now (a frame drawn from them may still be on its way).
  const auto [view, walk_camera] = st.shared.with_read([&](const runtime::SharedState& s) {
    return std::pair{r.view_state(frame_view_of(s)), s.walk_camera_position};
  });
  switch (ev.type) {
    case SDL_FINGERDOWN: {
      // Objects stand in the room's frame, seen from the room's eye or the environment camera.
      const std::optional<renderer::Vec3> camera =
          r.walkable_environment ? walk_camera : renderer::room_eye_position(view);
      const auto hit = renderer::pick_object_at_screen_point(r.profile, view, r.target_size(),
                                                             r.objects.objects(), camera, x, y);
      if (!hit) return false;
      auto visible = object_scene_of(st).with_write([&](model_asset::ObjectScene& scene) {
        return model_asset::begin_object_touch(st.object_touches, id, *hit, x, y, scene);
      });
      renderer::sync_object_meshes(r, std::move(visible));
      // A view drag under way ends here without a fling, and nothing goes on turning the view.
      st.shared.with_write([](runtime::SharedState& s) { s.pointer_drag = {}; });
      st.inertia.stop();
      st.hold.cancel();
      request_redraw(st);
      return true;
    }
    case SDL_FINGERMOTION: {
      if (!st.object_touches.contains(id)) return false;
      const renderer::Vec3 right = renderer::view_right_vector(view);
      auto visible = object_scene_of(st).with_write([&](model_asset::ObjectScene& scene) {
        return model_asset::drag_object_by_touch(st.object_touches, id, x, y, right, scene.objects);
      });
      if (visible) renderer::sync_object_meshes(r, std::move(*visible));
      request_redraw(st);
      return true;
    }
    case SDL_FINGERUP:
      return st.object_touches.erase(id) > 0;
    default:
      return false;
  }
}

}  // namespace

void note_window_system_message(WindowLoopState& st, const SDL_Event& ev) {
  if (auto t = platform::button_server_time(ev)) st.button_time = *t;
}

void cancel_hold_for_gui_event(WindowLoopState& st, const SDL_Event& ev) {
  switch (ev.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (ev.button.which != SDL_TOUCH_MOUSEID && ev.button.button == SDL_BUTTON_LEFT) st.hold.cancel();
      return;
    case SDL_FINGERDOWN:
      st.hold.cancel();
      return;
    case SDL_FINGERUP:
      if (st.hold.belongs_to_touch(static_cast<std::uint64_t>(ev.tfinger.fingerId))) st.hold.cancel();
      return;
    default:
      return;
  }
}

std::optional<Clock::time_point> hold_check(WindowLoopState& st) {
  if (!st.hold.fire_if_due(TouchClock::now())) return st.hold.deadline();
  (void)start_hold_navigation(st.shared, st.sender, st.profile_copy, st.ui.street_view_jobs, hold_point(st));
  return std::nullopt;
}

void close_consumed_touch(WindowLoopState& st, const SDL_Event& ev) {
  const auto [x, y] = finger_position(st, ev.tfinger);
  const auto id = static_cast<std::uint64_t>(ev.tfinger.fingerId);
  // A finger on an object lifted over the overlay lets go of the object too.
  if (ev.tfinger.touchId != SDL_MOUSE_TOUCHID) st.object_touches.erase(id);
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
      if (handle_object_touch(st, ev, x, y)) return;
      const TouchStage stage = ev.type == SDL_FINGERDOWN     ? TouchStage::Started
                               : ev.type == SDL_FINGERMOTION ? TouchStage::Moved
                                                             : TouchStage::Ended;
      const auto id = static_cast<std::uint64_t>(ev.tfinger.fingerId);
      if (stage == TouchStage::Started) {
        // A new touch ends any pending hold and may start its own.
        st.hold.cancel();
        if (hold_may_start(st, x, y))
          st.hold.start(HoldSource::Touch, id, x, y, event_time(ev.tfinger.timestamp));
      } else if (st.hold.belongs_to_touch(id)) {
        if (stage == TouchStage::Moved)
          st.hold.moved(x, y);
        else
          end_hold(st, ev.tfinger.timestamp);
      }
      const ProjectionTouch touch{x, y, id, stage};
      const TapOutcome outcome = handle_projection_touch(st.shared, touch, now, space_of(st));
      if (stage == TouchStage::Moved) publish_turn(st);
      if (outcome.fling_velocity) st.inertia.after_release(outcome, now);
      return;
    }
    case SDL_MOUSEBUTTONDOWN: {
      // Touches arrive as touches; their mouse copies are left alone.
      if (ev.button.which == SDL_TOUCH_MOUSEID || ev.button.button != SDL_BUTTON_LEFT) return;
      const double x = ev.button.x * st.pixels_per_point, y = ev.button.y * st.pixels_per_point;
      st.hold.cancel();
      st.hold_press_server_ms = left_button_server_ms(st, true);
      if (hold_may_start(st, x, y))
        st.hold.start(HoldSource::Mouse, 0, x, y, event_time(ev.button.timestamp));
      const auto [mx, my] = space_of(st).to_mosaic(x, y);
      const auto on_surface = st.shared.with_read([&](const runtime::SharedState& s) {
        return s.active_profile && surface_at_point(s.active_profile->surfaces, mx, my);
      });
      if (on_surface) {
        st.inertia.stop();
        st.mouse_drag.press(x, y, now);
      }
      return;
    }
    case SDL_MOUSEMOTION: {
      if (ev.motion.which == SDL_TOUCH_MOUSEID) return;
      if (st.hold.source() == HoldSource::Mouse)
        st.hold.moved(ev.motion.x * st.pixels_per_point, ev.motion.y * st.pixels_per_point);
      if (!st.mouse_drag.pressed()) return;
      const double per_window_px = space_of(st).mosaic_per_window_x;
      const bool turned = st.shared.with_write([&](runtime::SharedState& s) {
        // The drag width in window pixels, as the pointer's moves are.
        const auto step =
            st.mouse_drag.move(ev.motion.x * st.pixels_per_point, ev.motion.y * st.pixels_per_point,
                               touch_drag_width(s.active_profile) / per_window_px,
                               s.config.touch_sensitivity_degrees, s.config.touch_invert, now);
        if (!step || *step == 0.0) return false;
        turn_yaw(s, -static_cast<float>(*step));
        return true;
      });
      if (turned) publish_turn(st);
      return;
    }
    case SDL_MOUSEBUTTONUP: {
      if (ev.button.which == SDL_TOUCH_MOUSEID || ev.button.button != SDL_BUTTON_LEFT) return;
      const auto released_ms = left_button_server_ms(st, false);
      const auto pressed_ms = std::exchange(st.hold_press_server_ms, std::nullopt);
      if (st.hold.source() == HoldSource::Mouse) {
        // Unsigned difference: the server's clock may wrap between the two.
        std::optional<std::chrono::milliseconds> held;
        if (pressed_ms && released_ms)
          held = std::chrono::milliseconds(static_cast<std::uint32_t>(*released_ms - *pressed_ms));
        end_hold(st, ev.button.timestamp, held);
      } else {
        st.hold.cancel();
      }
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
  st.shared.with_write([&](runtime::SharedState& s) { turn_yaw(s, -*change); });
  publish_turn(st);
}

}  // namespace ostrel::app::window
