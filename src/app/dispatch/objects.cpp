// The objects group: the object endpoints' visible objects become the renderer's object list
// (new models uploaded once, unused meshes dropped), the walkable environment is set, walked in
// and reset, and the projection is shown for objects or a shown environment or, once nothing of
// them is shown, hidden unless other content is still on it.
#include "app/dispatch/groups.h"
#include "app/environment_walk.h"
#include "app/frame_view.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "scenes/scenes.h"

namespace ostrel::app::dispatch {

namespace {

// Content other than objects that the projection shows: a current library item, a live scene, or
// a picture, video or splat scene on the renderer.
bool other_content_shown(DispatchContext& ctx) {
  return ctx.shared.with_read([](const runtime::SharedState& s) {
    using runtime::ShownContent;
    return s.content_mode == ShownContent::Picture || s.content_mode == ShownContent::Video ||
           s.content_mode == ShownContent::SplatScene || s.current_content.has_value() ||
           s.live_scene.with_read(
               [](const std::optional<scenes::LiveSceneInfo>& l) { return l.has_value(); });
  });
}

// Objects (or a shown environment) need the native view: a running Intuiface player gives way
// and the projection is shown. With nothing of them left, the projection is hidden only when
// nothing else is on it: clearing objects, or leaving an environment, over a picture or a video
// leaves it showing.
void apply_visibility_rule(DispatchContext& ctx) {
  if (renderer::objects_shown(ctx.renderer))
    stop_intuiface_player(ctx.shared);
  else if (!other_content_shown(ctx))
    set_projection_window_visible(ctx.shared, false);
}

}  // namespace

void apply(RC::SyncObjects&& c, DispatchContext& ctx) {
  renderer::sync_object_meshes(ctx.renderer,
                               c.objects ? *c.objects : std::vector<model_asset::SceneObject>{});
  apply_visibility_rule(ctx);
  runtime::publish_status(ctx.shared);
}

void apply(RC::SetEnvironment&& c, DispatchContext& ctx) {
  // The renderer keeps its own copy of the record; the mesh stays shared.
  show_environment(ctx.shared, ctx.renderer, c.environment ? std::optional(*c.environment) : std::nullopt);
  apply_visibility_rule(ctx);
  runtime::publish_status(ctx.shared);
}

void apply(const RC::MoveInEnvironment& c, DispatchContext& ctx) {
  renderer::Renderer& r = ctx.renderer;
  if (r.walkable_environment) {
    const auto [heading, position] = ctx.shared.with_read([&](const runtime::SharedState& s) {
      const renderer::ViewState view = r.view_state(frame_view_of(s));
      return std::pair{view.forward_direction_deg + view.yaw_deg + view.content_yaw_offset_deg,
                       s.walk_camera_position};
    });
    const auto& geometry = r.environment.geometry_for(*r.walkable_environment);
    // A refused step leaves the viewer where it was; the scene hears the position either way.
    walk_to(ctx.shared,
            walk_environment_step(geometry, position, heading, c.forward_m, c.strafe_m).value_or(position));
  }
  runtime::publish_status(ctx.shared);
}

void apply(const RC::ResetEnvironmentPosition&, DispatchContext& ctx) {
  renderer::Renderer& r = ctx.renderer;
  if (r.walkable_environment) walk_to(ctx.shared, r.walkable_environment->start_position_m);
  runtime::publish_status(ctx.shared);
}

}  // namespace ostrel::app::dispatch
