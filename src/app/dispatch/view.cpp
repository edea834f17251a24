// The view group: yaw, pitch, eye level, content zoom, touch, reset and the splat camera step.
// Each is one short write to the shared state (the one copy of the view, which the renderer is
// told each frame) through app/shown.h, then one status push. Values arrive finite:
// the dispatcher checked them (`non_finite_view_member`, runtime/view_values.h).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "app/content_zoom.h"
#include "app/dispatch/groups.h"
#include "app/shown.h"
#include "app/splat_scene.h"
#include "app/touch_gestures.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "runtime/view_values.h"
#include "util/log.h"

namespace ostrel::app::dispatch {

namespace {

// Shows a yaw the shared state took, or says why none was taken.
void publish_turn(DispatchContext& ctx, std::optional<float> yaw, std::string_view what) {
  if (!yaw) {
    log::warn(kTarget, "Ignored {} command that would turn the view beyond a finite angle", what);
    return;
  }
  runtime::publish_status(ctx.shared);
}

}  // namespace

void apply(const RC::SetYaw& c, DispatchContext& ctx) {
  ctx.shared.with_write([&](runtime::SharedState& s) { set_yaw(s, c.degrees); });
  runtime::publish_status(ctx.shared);
}

void apply(const RC::YawDelta& c, DispatchContext& ctx) {
  const auto yaw = ctx.shared.with_write([&](runtime::SharedState& s) { return turn_yaw(s, c.degrees); });
  publish_turn(ctx, yaw, "yaw");
}

void apply(const RC::PitchDelta& c, DispatchContext& ctx) {
  ctx.shared.with_write([&](runtime::SharedState& s) { turn_pitch(s, c.degrees); });
  runtime::publish_status(ctx.shared);
}

void apply(const RC::SetEyeLevel& c, DispatchContext& ctx) {
  ctx.shared.with_write([&](runtime::SharedState& s) { set_eye_level(s, c.offset_m); });
  runtime::publish_status(ctx.shared);
}

// The zoom stays at the calibrated 1.0 whatever is asked; the request is remembered for the
// content on screen and the settings are saved (after the lock is released).
void apply(const RC::SetContentZoom& c, DispatchContext& ctx) {
  auto [saved, path] = ctx.shared.with_write([&](runtime::SharedState& s) {
    std::optional<Uuid> content;
    if (s.current_content) content = s.current_content->id;
    remember_content_zoom(s.config, content);
    lock_content_zoom(s);
    return std::pair{runtime::config_to_persist(s), s.paths.config_file};
  });
  if (auto ok = config::save_config(saved, path); !ok)
    log::warn(kTarget, "Failed to save the settings after a content zoom change: {}", ok.error());
  if (std::abs(c.zoom - kCalibratedZoom) > std::numeric_limits<float>::epsilon())
    log::info(kTarget, "Content zoom request {:.3f} locked to calibrated physical zoom {:.3f}", c.zoom,
              kCalibratedZoom);
  runtime::publish_status(ctx.shared);
}

void apply(const RC::TouchDelta& c, DispatchContext& ctx) {
  const auto yaw = ctx.shared.with_write([&](runtime::SharedState& s) {
    float change = 0.0f;
    if (c.canvas_width > 0.0) {
      double d = c.pixel_delta_x / c.canvas_width;
      if (!s.config.touch_invert) d = -d;
      change = static_cast<float>(d * static_cast<double>(s.config.touch_sensitivity_degrees));
    }
    return turn_yaw(s, change);
  });
  publish_turn(ctx, yaw, "touch");
}

// A forwarded touch opens or closes the drag of pointer 0; it turns nothing itself and
// publishes nothing.
void apply(const RC::TouchStart& c, DispatchContext& ctx) {
  (void)handle_projection_touch(ctx.shared, ProjectionTouch{c.x, c.y, 0, TouchStage::Started},
                                TouchClock::now());
}

void apply(const RC::TouchEnd& c, DispatchContext& ctx) {
  (void)handle_projection_touch(ctx.shared, ProjectionTouch{c.x, c.y, 0, TouchStage::Ended},
                                TouchClock::now());
}

void apply(const RC::ResetView&, DispatchContext& ctx) {
  ctx.shared.with_write([&](runtime::SharedState& s) { reset_view(s); });
  ctx.services.splat_order->camera_moved({0.0f, 0.0f, 0.0f});
  runtime::publish_status(ctx.shared);
}

// The splat camera steps through the scene along the view heading; the draw order follows on
// the re-ordering worker once the camera rests.
void apply(const RC::SplatMove& c, DispatchContext& ctx) {
  const auto position = ctx.shared.with_write([&](runtime::SharedState& s) {
    return move_splat_camera(ctx.renderer, s, c.forward_m, c.strafe_m, c.lift_m);
  });
  ctx.services.splat_order->camera_moved(position);
  runtime::publish_status(ctx.shared);
}

}  // namespace ostrel::app::dispatch
