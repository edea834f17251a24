// The view group: yaw, pitch, eye level, content zoom, touch, reset and the splat camera step.
// Each is one short write to the shared state and the renderer, then one status push. Values arrive finite:
// the dispatcher checked them (`non_finite_view_member`, below).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "app/content_zoom.h"
#include "app/dispatch/groups.h"
#include "app/splat_scene.h"
#include "app/status_push.h"
#include "app/touch_gestures.h"
#include "app/view_values.h"
#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::app {

namespace {

using RC = RuntimeCommand;

// ---- The view values each command carries, by the member names of the HTTP bodies --------------

struct ViewValue {
  std::string_view member;
  double value;
};

std::array<ViewValue, 1> view_values(const RC::SetYaw& c) { return {{{"degrees", c.degrees}}}; }
std::array<ViewValue, 1> view_values(const RC::YawDelta& c) { return {{{"degrees", c.degrees}}}; }
std::array<ViewValue, 1> view_values(const RC::PitchDelta& c) { return {{{"degrees", c.degrees}}}; }
std::array<ViewValue, 1> view_values(const RC::SetEyeLevel& c) { return {{{"offset_m", c.offset_m}}}; }
std::array<ViewValue, 1> view_values(const RC::SetContentZoom& c) { return {{{"zoom", c.zoom}}}; }
std::array<ViewValue, 3> view_values(const RC::SplatMove& c) {
  return {{{"forward_m", c.forward_m}, {"strafe_m", c.strafe_m}, {"lift_m", c.lift_m}}};
}
std::array<ViewValue, 2> view_values(const RC::TouchDelta& c) {
  return {{{"pixel_delta_x", c.pixel_delta_x}, {"canvas_width", c.canvas_width}}};
}
std::array<ViewValue, 2> view_values(const RC::TouchStart& c) { return {{{"x", c.x}, {"y", c.y}}}; }
std::array<ViewValue, 2> view_values(const RC::TouchEnd& c) { return {{{"x", c.x}, {"y", c.y}}}; }
// Every other command carries no view value.
template <class Command>
std::array<ViewValue, 0> view_values(const Command&) {
  return {};
}

}  // namespace

std::optional<std::string_view> non_finite_view_member(const RuntimeCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<std::string_view> {
        for (const ViewValue& v : view_values(c))
          if (!std::isfinite(v.value)) return v.member;
        return std::nullopt;
      },
      command.value);
}

}  // namespace ostrel::app

namespace ostrel::app::dispatch {

namespace {

void set_view_yaw(DispatchContext& ctx, float yaw) {
  ctx.shared.with_write([&](SharedState& s) { s.yaw_degrees = yaw; });
  ctx.renderer.yaw_degrees = yaw;
}

// Adds a change to the shared yaw unless the sum would leave the finite range (a huge delta).
std::optional<float> add_to_yaw(SharedState& s, float change) {
  const float yaw = s.yaw_degrees + change;
  if (!std::isfinite(yaw)) return std::nullopt;
  return s.yaw_degrees = yaw;
}

// Shows a yaw the shared state took, or says why none was taken.
void publish_turn(DispatchContext& ctx, std::optional<float> yaw, std::string_view what) {
  if (!yaw) {
    log::warn(kTarget, "Ignored {} command that would turn the view beyond a finite angle", what);
    return;
  }
  ctx.renderer.yaw_degrees = *yaw;
  build_status_snapshot(ctx.shared);
}

}  // namespace

void apply(const RC::SetYaw& c, DispatchContext& ctx) {
  set_view_yaw(ctx, c.degrees);
  build_status_snapshot(ctx.shared);
}

void apply(const RC::YawDelta& c, DispatchContext& ctx) {
  const auto yaw = ctx.shared.with_write([&](SharedState& s) { return add_to_yaw(s, c.degrees); });
  publish_turn(ctx, yaw, "yaw");
}

void apply(const RC::PitchDelta& c, DispatchContext& ctx) {
  const float pitch = ctx.shared.with_write([&](SharedState& s) {
    s.pitch_degrees = std::max(-55.0f, std::min(55.0f, s.pitch_degrees + c.degrees));
    return s.pitch_degrees;
  });
  ctx.renderer.pitch_degrees = pitch;
  build_status_snapshot(ctx.shared);
}

void apply(const RC::SetEyeLevel& c, DispatchContext& ctx) {
  const float offset = std::clamp(c.offset_m, -1.5f, 1.5f);
  ctx.shared.with_write([&](SharedState& s) { s.eye_level_offset_m = offset; });
  ctx.renderer.eye_level_offset_m = offset;
  build_status_snapshot(ctx.shared);
}

// The zoom stays at the calibrated 1.0 whatever is asked; the request is remembered for the
// content on screen and the settings are saved (after the lock is released).
void apply(const RC::SetContentZoom& c, DispatchContext& ctx) {
  auto [saved, path] = ctx.shared.with_write([&](SharedState& s) {
    std::optional<Uuid> content;
    if (s.current_content) content = s.current_content->id;
    remember_content_zoom(s.config, content);
    s.content_zoom = kCalibratedZoom;
    return std::pair{config_to_persist(s), s.paths.config_file};
  });
  if (auto ok = config::save_config(saved, path); !ok)
    log::warn(kTarget, "Failed to save the settings after a content zoom change: {}", ok.error());
  if (std::abs(c.zoom - kCalibratedZoom) > std::numeric_limits<float>::epsilon())
    log::info(kTarget, "Content zoom request {:.3f} locked to calibrated physical zoom {:.3f}", c.zoom,
              kCalibratedZoom);
  renderer::reset_content_zoom(ctx.renderer);
  build_status_snapshot(ctx.shared);
}

void apply(const RC::TouchDelta& c, DispatchContext& ctx) {
  const auto yaw = ctx.shared.with_write([&](SharedState& s) {
    float change = 0.0f;
    if (c.canvas_width > 0.0) {
      double d = c.pixel_delta_x / c.canvas_width;
      if (!s.config.touch_invert) d = -d;
      change = static_cast<float>(d * static_cast<double>(s.config.touch_sensitivity_degrees));
    }
    return add_to_yaw(s, change);
  });
  publish_turn(ctx, yaw, "touch");
}

// A forwarded touch opens or closes the drag of pointer 0; it turns nothing itself and
// publishes nothing.
void apply(const RC::TouchStart& c, DispatchContext& ctx) {
  (void)handle_projection_touch(ctx.shared, ProjectionTouch{c.x, c.y, 0, TouchStage::Started},
                                ctx.renderer.yaw_degrees, TouchClock::now());
}

void apply(const RC::TouchEnd& c, DispatchContext& ctx) {
  (void)handle_projection_touch(ctx.shared, ProjectionTouch{c.x, c.y, 0, TouchStage::Ended},
                                ctx.renderer.yaw_degrees, TouchClock::now());
}

void apply(const RC::ResetView&, DispatchContext& ctx) {
  ctx.shared.with_write([&](SharedState& s) {
    s.yaw_degrees = 0.0f;
    s.pitch_degrees = 0.0f;
    s.splat_camera_position = {0.0f, 0.0f, 0.0f};
  });
  ctx.renderer.splat_camera_position = {0.0f, 0.0f, 0.0f};
  ctx.services.splat_order->camera_moved(ctx.renderer.splat_camera_position);
  ctx.renderer.yaw_degrees = 0.0f;
  ctx.renderer.pitch_degrees = 0.0f;
  build_status_snapshot(ctx.shared);
}

// The splat camera steps through the scene along the view heading; the draw order follows on
// the re-ordering worker once the camera rests.
void apply(const RC::SplatMove& c, DispatchContext& ctx) {
  const auto position = move_splat_camera(ctx.renderer, c.forward_m, c.strafe_m, c.lift_m);
  ctx.shared.with_write([&](SharedState& s) { s.splat_camera_position = position; });
  ctx.services.splat_order->camera_moved(position);
  build_status_snapshot(ctx.shared);
}

}  // namespace ostrel::app::dispatch
