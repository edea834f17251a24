// The scenes group: Gaussian splat scenes are shown and unloaded, and the draw order the
// re-ordering worker made for a rested splat camera is put on the renderer.
#include "app/dispatch/groups.h"
#include "app/splat_scene.h"
#include "app/status_push.h"
#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::app::dispatch {

void apply(const RC::LoadSplatScene& c, DispatchContext& ctx) {
  if (!c.scene) {
    log::warn(kTarget, "Ignored a splat scene command without a scene");
    return;
  }
  // A picture still decoding for an earlier load must not replace the scene when it arrives.
  ctx.services.content_loads->begin_load();
  stop_video_worker(ctx.services, ctx.shared, true);
  stop_intuiface_player(ctx.shared);
  auto& r = ctx.renderer;
  (void)renderer::upload_splat_scene(r, c.scene);
  ctx.services.splat_order->scene_shown(ctx.shared, c.scene);
  r.yaw_degrees = ctx.shared.with_read([](const SharedState& s) { return s.yaw_degrees; });
  r.content_yaw_offset_degrees = 0.0f;
  const auto camera = r.splat_camera_position;
  ctx.shared.with_write([&](SharedState& s) {
    s.splat_camera_position = camera;
    s.current_content.reset();
    s.video_loading_started = false;
    s.video_frame_active = false;
    set_states(s, PlaybackState::Playing, RuntimeState::Playing);
    mark_manual_override(s);
  });
  log::info(kTarget, "Gaussian splat scene loaded: {} splats ({})", c.scene->splat_count, c.scene->format);
  build_status_snapshot(ctx.shared);
}

void apply(const RC::UnloadSplats&, DispatchContext& ctx) {
  renderer::clear_splat_scene(ctx.renderer);
  ctx.services.splat_order->scene_shown(ctx.shared, nullptr);
  set_projection_window_visible(ctx.shared, false);
  const auto camera = ctx.renderer.splat_camera_position;
  // The live-scene slot does not record its provider yet, so a staged live scene stays.
  ctx.shared.with_write([&](SharedState& s) {
    s.splat_camera_position = camera;
    set_states(s, PlaybackState::Stopped, RuntimeState::Stopped);
    mark_manual_override(s);
  });
  build_status_snapshot(ctx.shared);
}

void apply(const RC::ApplySplatOrder& c, DispatchContext& ctx) {
  if (!c.ordered) return;
  if (!renderer::apply_splat_order(ctx.renderer, c.scene, c.camera, *c.ordered))
    log::debug(kTarget, "Splat draw order dropped: the scene or the camera changed meanwhile");
}

}  // namespace ostrel::app::dispatch
