#include "app/dispatch.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "app/status_push.h"
#include "profile/profile.h"
#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::app {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime";

using RC = RuntimeCommand;

// ---- View commands: one short write, then one status push -------------------------------------

void set_view_yaw(DispatchContext& ctx, float yaw) {
  ctx.shared.with_write([&](SharedState& s) { s.yaw_degrees = yaw; });
  ctx.renderer.yaw_degrees = yaw;
}

void apply_view(const RC::SetYaw& c, DispatchContext& ctx) {
  set_view_yaw(ctx, c.degrees);
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::YawDelta& c, DispatchContext& ctx) {
  const float yaw = ctx.shared.with_write([&](SharedState& s) { return s.yaw_degrees += c.degrees; });
  ctx.renderer.yaw_degrees = yaw;
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::PitchDelta& c, DispatchContext& ctx) {
  const float pitch = ctx.shared.with_write([&](SharedState& s) {
    s.pitch_degrees = std::max(-55.0f, std::min(55.0f, s.pitch_degrees + c.degrees));
    return s.pitch_degrees;
  });
  ctx.renderer.pitch_degrees = pitch;
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::SetEyeLevel& c, DispatchContext& ctx) {
  const float offset = std::isnan(c.offset_m) ? 0.0f : std::clamp(c.offset_m, -1.5f, 1.5f);
  ctx.shared.with_write([&](SharedState& s) { s.eye_level_offset_m = offset; });
  ctx.renderer.eye_level_offset_m = offset;
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::SetContentZoom&, DispatchContext& ctx) {
  // The zoom stays at the calibrated 1.0 whatever is asked.
  ctx.shared.with_write([&](SharedState& s) { s.content_zoom = 1.0f; });
  ctx.renderer.content_zoom = 1.0f;
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::TouchDelta& c, DispatchContext& ctx) {
  const float yaw = ctx.shared.with_write([&](SharedState& s) {
    float change = 0.0f;
    if (c.canvas_width > 0.0) {
      double d = c.pixel_delta_x / c.canvas_width;
      if (!s.config.touch_invert) d = -d;
      change = static_cast<float>(d * static_cast<double>(s.config.touch_sensitivity_degrees));
    }
    return s.yaw_degrees += change;
  });
  ctx.renderer.yaw_degrees = yaw;
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::ResetView&, DispatchContext& ctx) {
  ctx.shared.with_write([&](SharedState& s) {
    s.yaw_degrees = 0.0f;
    s.pitch_degrees = 0.0f;
    s.splat_camera_position = {0.0f, 0.0f, 0.0f};
  });
  ctx.renderer.splat_camera_position = {0.0f, 0.0f, 0.0f};
  ctx.renderer.yaw_degrees = 0.0f;
  ctx.renderer.pitch_degrees = 0.0f;
  build_status_snapshot(ctx.shared);
}

// ---- Profile and lifecycle commands -------------------------------------------------------------

void apply(const RC::ActivateProfile& c, DispatchContext& ctx) {
  const std::string id = c.profile_id.to_string();
  const auto path = ctx.shared.with_read([&](const SharedState& s) { return s.profiles_dir / (id + ".json"); });
  auto loaded = profile::load_room_profile(path);
  if (!loaded) {
    log::error(kTarget, "Failed to activate profile {}: {}", id, loaded.error());
    return;
  }
  ctx.renderer.update_profile(loaded->clone());
  ctx.shared.with_write([&](SharedState& s) {
    s.active_profile = std::move(*loaded);
    s.profile_changed = true;
  });
  log::info(kTarget, "Activated profile {}", id);
}

void apply(RC::PreviewProfile&& c, DispatchContext& ctx) {
  ctx.renderer.update_profile(c.profile.clone());
  ctx.shared.with_write([&](SharedState& s) {
    s.active_profile = std::move(c.profile);
    s.profile_changed = true;
  });
  log::info(kTarget, "Previewing profile from wizard");
}

void apply(const RC::YieldToIntuifacePlayer&, DispatchContext& ctx) {
  ctx.services.stop_native_content(ctx.shared, ctx.renderer);
  ctx.shared.with_write([](SharedState& s) {
    // An operator action takes over from the schedule.
    s.deferred_schedule_target.reset();
    const auto now = std::chrono::steady_clock::now();
    if (s.schedule_status == content::ScheduleStatus::Active) {
      s.schedule_status = content::ScheduleStatus::Overridden;
      s.override_started_at = now;
    }
    s.last_manual_action_at = now;
  });
  set_projection_window_visible(ctx.shared, false);
  build_status_snapshot(ctx.shared);
}

void apply(const RC::StopIntuifacePlayer&, DispatchContext& ctx) { ctx.services.stop_intuiface_player(ctx.shared); }

void apply(const RC::UnloadActiveModule&, DispatchContext& ctx) {
  ctx.services.unload_active_modules(ctx.shared, ctx.renderer, "Escape/module unload command");
}

void apply(const RC::Shutdown&, DispatchContext& ctx) {
  ctx.services.begin_shutdown(ctx.shared);
  ctx.exit_requested = true;
}

void apply(const RC::Restart&, DispatchContext&) { log::info(kTarget, "Restart requested (restart process externally)"); }

}  // namespace

void handle_runtime_command(RuntimeCommand command, DispatchContext& ctx) {
  std::visit(
      [&](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RC::SetYaw> || std::is_same_v<T, RC::YawDelta> ||
                      std::is_same_v<T, RC::PitchDelta> || std::is_same_v<T, RC::SetEyeLevel> ||
                      std::is_same_v<T, RC::SetContentZoom> || std::is_same_v<T, RC::TouchDelta> ||
                      std::is_same_v<T, RC::ResetView>) {
          apply_view(c, ctx);
        } else if constexpr (std::is_same_v<T, RC::ActivateProfile> || std::is_same_v<T, RC::YieldToIntuifacePlayer> ||
                             std::is_same_v<T, RC::StopIntuifacePlayer> || std::is_same_v<T, RC::UnloadActiveModule> ||
                             std::is_same_v<T, RC::Shutdown> || std::is_same_v<T, RC::Restart>) {
          apply(c, ctx);
        } else if constexpr (std::is_same_v<T, RC::PreviewProfile>) {
          apply(std::move(c), ctx);
        } else {
          // Content, playback, scene and object commands are applied by their areas' handlers
          // once those areas are part of the build.
          log::debug(kTarget, "Runtime command {} has no handler in this build", command.name());
        }
      },
      std::move(command.value));
}

}  // namespace ostrel::app
