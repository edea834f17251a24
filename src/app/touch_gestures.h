// Touches on the projection: one touch event applied to the shared drag and the yaw (a
// one-finger horizontal drag turns the view once it leaves a 25-pixel dead zone), the end of a
// drag classified as tap and fling, the hit test of the enabled surfaces, and the yaw inertia
// that continues a fling. Time is always handed in, so tests drive it with their own clock.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "profile/profile.h"
#include "runtime/pointer_drag.h"
#include "runtime/shared_state.h"

namespace ostrel::app {

using TouchClock = std::chrono::steady_clock;

enum class TouchStage : std::uint8_t { Started, Moved, Ended, Cancelled };

struct ProjectionTouch {
  double x = 0.0;  // window pixels (forwarded events: the request's values)
  double y = 0.0;
  std::uint64_t pointer_id = 0;  // forwarded events use 0
  TouchStage stage = TouchStage::Started;
};

struct TapOutcome {
  std::optional<float> fling_velocity;  // degrees per second; set exactly when the event ended the drag
  double horizontal_distance = 0.0;     // pixels from the drag's start to the release
  bool is_tap = false;
};

struct TapClassification {
  double x = 0.0;
  double y = 0.0;
  float fling_velocity = 0.0f;
  bool is_tap = false;
};

inline constexpr double kTouchDeadZonePx = 25.0;

// Ends the drag when it belongs to `pointer_id`: the fling velocity (the smoothed speed when the
// drag left its dead zone and moved within the last 100 ms, else 0) and the tap flag (released
// within 250 ms and 25 px of the start). Nothing when no drag of that pointer is active.
std::optional<TapClassification> classify_tap(runtime::PointerDragState& drag, std::uint64_t pointer_id,
                                              double x, double y, TouchClock::time_point now);

// Whether the point lies on an enabled surface's viewport (edges included).
bool surface_at_point(std::span<const profile::Surface> surfaces, double x, double y);

// The width a full-width drag crosses: the touch-mapping region's width, else the stored
// reference width, else the largest right edge of the enabled surfaces, else 1920 (also
// without a profile).
double touch_drag_width(const std::optional<profile::RoomProfile>& profile);

// How pointer positions in window pixels meet the room's rectangles, which are in pixels of its
// reference mosaic: the renderer stretches the mosaic over the whole window when the room gives
// its size, and draws the rectangles as window pixels when it does not.
struct PointerSpace {
  double mosaic_per_window_x = 1.0;  // mosaic pixels per window pixel
  double mosaic_per_window_y = 1.0;
  std::array<double, 2> to_mosaic(double x, double y) const {
    return {x * mosaic_per_window_x, y * mosaic_per_window_y};
  }
};
PointerSpace pointer_space(const profile::RoomProfile* profile, double window_width, double window_height);

// Applies one touch event under the shared state's write lock (a drag turns the view there).
// The touch is in window pixels of `space` (forwarded events: the identity): the touch-mapping
// region is tested in mosaic pixels and a drag across the drag width in mosaic pixels turns the
// full sensitivity. Loop thread only.
TapOutcome handle_projection_touch(const runtime::SharedStateHandle& shared, const ProjectionTouch& touch,
                                   TouchClock::time_point now, const PointerSpace& space = {});

// A mouse drag on the projection: a press on an enabled surface (the caller checks), moves that
// turn the yaw in the sense of a touch drag once 25 px from the press, with the speed smoothed
// by 0.55 for the new sample; the release reports the straight-line distance and the speed.
class MouseDrag {
 public:
  void press(double x, double y, TouchClock::time_point now);
  bool pressed() const { return pressed_; }
  // The yaw change of this move (to subtract from the yaw); 0 inside the dead zone, nothing
  // without a press.
  std::optional<double> move(double x, double y, double width, float sensitivity, bool invert,
                             TouchClock::time_point now);
  struct Release {
    bool dragging = false;  // the drag had left its dead zone
    double distance = 0.0;  // pixels from the press
    float velocity = 0.0f;  // degrees per second
  };
  std::optional<Release> release(double x, double y);

 private:
  bool pressed_ = false;
  bool dragging_ = false;
  double press_x_ = 0.0, press_y_ = 0.0, last_x_ = 0.0;
  TouchClock::time_point last_move_{};
  float velocity_ = 0.0f;
};

// A press held still on the projection: started by a mouse press or a touch on an enabled
// surface, it fires once after 700 ms unless it is cancelled first (a release, a move of more
// than 25 px from its point, or a new press or touch).
enum class HoldSource : std::uint8_t { None, Mouse, Touch };

inline constexpr std::chrono::milliseconds kHoldTime{700};
inline constexpr double kHoldCancelPx = 25.0;

class PressHold {
 public:
  void start(HoldSource source, std::uint64_t touch_id, double x, double y, TouchClock::time_point now);
  void cancel() { source_ = HoldSource::None; }
  HoldSource source() const { return source_; }
  bool belongs_to_touch(std::uint64_t touch_id) const {
    return source_ == HoldSource::Touch && touch_id_ == touch_id;
  }
  // A move of the holding pointer: more than 25 px from the hold point cancels it.
  void moved(double x, double y);
  // When the pending hold fires; nothing once fired or without a hold.
  std::optional<TouchClock::time_point> deadline() const;
  // True once, when the pending hold's time has come; it is then fired.
  bool fire_if_due(TouchClock::time_point now);
  // The same for a hold known to have lasted `held` when it ended (the window system's own times
  // of its press and release).
  bool fire_if_held(std::chrono::milliseconds held) { return fire_if_due(started_at_ + held); }
  std::array<double, 2> point() const { return {x_, y_}; }

 private:
  HoldSource source_ = HoldSource::None;
  std::uint64_t touch_id_ = 0;
  TouchClock::time_point started_at_{};
  double x_ = 0.0, y_ = 0.0;
  bool fired_ = false;
};

// The turn that goes on after a fling: started with the release velocity when the outcome is no
// tap, moved more than 50 px and faster than 40 degrees per second; each step lowers the yaw by
// velocity x dt (dt at most 0.05 s) and lets the velocity decay by e^(-dt / 0.12) until it is
// 2 degrees per second or less.
class YawInertia {
 public:
  // Starts (or stops) after a release, as the rules above say.
  void after_release(const TapOutcome& outcome, TouchClock::time_point now);
  // After a mouse drag's release: no tap test, the straight-line distance instead.
  void after_mouse_release(const MouseDrag::Release& release, TouchClock::time_point now);
  void start(float velocity, TouchClock::time_point now);
  void stop() { velocity_ = 0.0f; }
  bool active() const;
  float velocity() const { return velocity_; }
  // The yaw change of one step (to subtract from the yaw); nothing once the turn has ended.
  std::optional<float> step(TouchClock::time_point now);

 private:
  float velocity_ = 0.0f;
  TouchClock::time_point last_step_{};
};

}  // namespace ostrel::app
