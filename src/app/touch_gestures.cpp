#include "app/touch_gestures.h"

#include <algorithm>
#include <cmath>

#include "app/shown.h"
#include "runtime/view_values.h"

namespace ostrel::app {

namespace {

// Elapsed whole milliseconds (truncated), as the tap and fling windows count them.
std::int64_t whole_ms(TouchClock::time_point since, TouchClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// Edges included; the sums cannot wrap (64-bit).
bool rect_contains(const profile::ViewportRect& r, double x, double y) {
  const auto right = static_cast<double>(static_cast<std::uint64_t>(r.x) + r.w);
  const auto bottom = static_cast<double>(static_cast<std::uint64_t>(r.y) + r.h);
  return static_cast<double>(r.x) <= x && x <= right && static_cast<double>(r.y) <= y && y <= bottom;
}

}  // namespace

std::optional<TapClassification> classify_tap(runtime::PointerDragState& drag, std::uint64_t pointer_id,
                                              double x, double y, TouchClock::time_point now) {
  if (!drag.active || drag.pointer_id != pointer_id) return std::nullopt;
  drag.active = false;
  float fling = 0.0f;
  if (drag.dragging && drag.last_move_time && whole_ms(*drag.last_move_time, now) <= 100)
    fling = drag.yaw_velocity;
  drag.yaw_velocity = 0.0f;
  const double dist = std::hypot(x - drag.start_position[0], y - drag.start_position[1]);
  const bool tap = drag.start_time && whole_ms(*drag.start_time, now) <= 250 && dist <= kTouchDeadZonePx;
  return TapClassification{x, y, fling, tap};
}

bool surface_at_point(std::span<const profile::Surface> surfaces, double x, double y) {
  return std::any_of(surfaces.begin(), surfaces.end(), [&](const profile::Surface& s) {
    return s.enabled && rect_contains(s.viewport_rect, x, y);
  });
}

double touch_drag_width(const std::optional<profile::RoomProfile>& profile) {
  if (!profile) return 1920.0;
  if (profile->touch_mapping && profile->touch_mapping->region) return profile->touch_mapping->region->w;
  if (profile->reference_mosaic_width > 0 && profile->reference_mosaic_height > 0)
    return profile->reference_mosaic_width;
  std::uint64_t right = 0;
  bool any = false;
  for (const auto& s : profile->surfaces) {
    if (!s.enabled) continue;
    any = true;
    right = std::max<std::uint64_t>(right, static_cast<std::uint64_t>(s.viewport_rect.x) + s.viewport_rect.w);
  }
  return any ? static_cast<double>(right) : 1920.0;
}

PointerSpace pointer_space(const profile::RoomProfile* profile, double window_width, double window_height) {
  if (!profile || profile->reference_mosaic_width == 0 || profile->reference_mosaic_height == 0 ||
      !(window_width > 0.0) || !(window_height > 0.0))
    return {};
  return {profile->reference_mosaic_width / window_width, profile->reference_mosaic_height / window_height};
}

TapOutcome handle_projection_touch(const runtime::SharedStateHandle& shared, const ProjectionTouch& touch,
                                   TouchClock::time_point now, const PointerSpace& space) {
  return shared.with_write([&](runtime::SharedState& s) {
    TapOutcome outcome;
    if (!s.config.touch_enabled) return outcome;
    const auto& profile = s.active_profile;
    if (profile && profile->touch_mapping) {
      const auto& mapping = *profile->touch_mapping;
      if (!mapping.enabled) return outcome;
      // Only the start is tested: a drag that began inside may leave the region.
      if (mapping.region && touch.stage == TouchStage::Started) {
        const auto [mx, my] = space.to_mosaic(touch.x, touch.y);
        if (!rect_contains(*mapping.region, mx, my)) return outcome;
      }
    }
    // The drag width in window pixels, as the touch moves are.
    const double width = touch_drag_width(profile) / space.mosaic_per_window_x;
    runtime::PointerDragState& drag = s.pointer_drag;
    switch (touch.stage) {
      case TouchStage::Started:
        if (drag.active) break;  // one drag at a time, whichever finger comes second
        drag.active = true;
        drag.pointer_id = touch.pointer_id;
        drag.start_position = drag.last_position = {touch.x, touch.y};
        drag.start_time = drag.last_move_time = now;
        drag.yaw_velocity = 0.0f;
        drag.dragging = false;
        break;
      case TouchStage::Moved: {
        if (!drag.active || drag.pointer_id != touch.pointer_id) break;
        const double dx = touch.x - drag.last_position[0];
        const double dist = std::hypot(touch.x - drag.start_position[0], touch.y - drag.start_position[1]);
        float dt = 0.016f;
        if (drag.last_move_time)
          dt = std::max(0.001f, std::chrono::duration<float>(now - *drag.last_move_time).count());
        if (!drag.dragging) {
          drag.last_position = {touch.x, touch.y};
          drag.last_move_time = now;
          if (dist <= kTouchDeadZonePx) break;
          drag.dragging = true;
        }
        double step = 0.0;
        if (width != 0.0)
          step = (s.config.touch_invert ? dx / width : -dx / width) *
                 static_cast<double>(s.config.touch_sensitivity_degrees);
        const float sample = std::clamp(static_cast<float>(step / dt), -540.0f, 540.0f);
        drag.yaw_velocity = sample * 0.3f + drag.yaw_velocity * 0.7f;
        drag.last_position = {touch.x, touch.y};
        drag.last_move_time = now;
        turn_yaw(s, -static_cast<float>(step));
        break;
      }
      case TouchStage::Ended:
      case TouchStage::Cancelled: {
        const bool had_start = drag.start_time.has_value();
        const double start_x = drag.start_position[0];
        if (auto tap = classify_tap(drag, touch.pointer_id, touch.x, touch.y, now)) {
          outcome.fling_velocity = tap->fling_velocity;
          outcome.is_tap = tap->is_tap;
          if (had_start) outcome.horizontal_distance = std::abs(tap->x - start_x);
        }
        break;
      }
    }
    return outcome;
  });
}

// ---- Mouse drag ---------------------------------------------------------------------------------

void PressHold::start(HoldSource source, std::uint64_t touch_id, double x, double y,
                      TouchClock::time_point now) {
  source_ = source;
  touch_id_ = touch_id;
  started_at_ = now;
  x_ = x;
  y_ = y;
  fired_ = false;
}

void PressHold::moved(double x, double y) {
  if (source_ != HoldSource::None && std::hypot(x - x_, y - y_) > kHoldCancelPx) cancel();
}

std::optional<TouchClock::time_point> PressHold::deadline() const {
  if (source_ == HoldSource::None || fired_) return std::nullopt;
  return started_at_ + kHoldTime;
}

bool PressHold::fire_if_due(TouchClock::time_point now) {
  const auto due = deadline();
  if (!due || now < *due) return false;
  fired_ = true;
  return true;
}

void MouseDrag::press(double x, double y, TouchClock::time_point now) {
  pressed_ = true;
  dragging_ = false;
  press_x_ = last_x_ = x;
  press_y_ = y;
  last_move_ = now;
  velocity_ = 0.0f;
}

std::optional<double> MouseDrag::move(double x, double y, double width, float sensitivity, bool invert,
                                      TouchClock::time_point now) {
  if (!pressed_) return std::nullopt;
  // The first counted move is measured from the move before it, as for touches.
  const double dx = x - last_x_;
  if (!dragging_) {
    last_x_ = x;
    const auto since = last_move_;
    last_move_ = now;
    if (std::hypot(x - press_x_, y - press_y_) <= kTouchDeadZonePx) return 0.0;
    dragging_ = true;
    last_move_ = since;
  }
  double step = 0.0;
  if (width != 0.0) step = (invert ? dx / width : -dx / width) * static_cast<double>(sensitivity);
  const float dt = std::max(0.001f, std::chrono::duration<float>(now - last_move_).count());
  const float sample = std::clamp(static_cast<float>(step / dt), -540.0f, 540.0f);
  velocity_ = sample * 0.55f + velocity_ * 0.45f;
  last_x_ = x;
  last_move_ = now;
  return step;
}

std::optional<MouseDrag::Release> MouseDrag::release(double x, double y) {
  if (!pressed_) return std::nullopt;
  pressed_ = false;
  return Release{dragging_, std::hypot(x - press_x_, y - press_y_), velocity_};
}

// ---- Inertia ------------------------------------------------------------------------------------

void YawInertia::after_release(const TapOutcome& outcome, TouchClock::time_point now) {
  if (!outcome.fling_velocity) return;
  const float v = *outcome.fling_velocity;
  if (!outcome.is_tap && outcome.horizontal_distance > 50.0 && std::abs(v) > 40.0f)
    start(v, now);
  else
    stop();
}

void YawInertia::after_mouse_release(const MouseDrag::Release& release, TouchClock::time_point now) {
  if (!release.dragging) return;
  if (release.distance > 50.0 && std::abs(release.velocity) > 40.0f)
    start(release.velocity, now);
  else
    stop();
}

void YawInertia::start(float velocity, TouchClock::time_point now) {
  velocity_ = std::isfinite(velocity) ? velocity : 0.0f;
  last_step_ = now;
}

bool YawInertia::active() const { return std::abs(velocity_) > 2.0f; }

std::optional<float> YawInertia::step(TouchClock::time_point now) {
  if (!active()) return std::nullopt;
  const float dt = std::clamp(std::chrono::duration<float>(now - last_step_).count(), 0.0f, 0.05f);
  last_step_ = now;
  const float change = velocity_ * dt;
  velocity_ *= std::exp(-dt / 0.12f);
  return change;
}

}  // namespace ostrel::app
