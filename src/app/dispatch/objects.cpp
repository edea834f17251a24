// The objects group: the object endpoints' visible objects become the renderer's object list
// (new models uploaded once, unused meshes dropped), and the projection is shown for them or,
// once nothing is shown, hidden unless other content is still on it.
#include "app/dispatch/groups.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "scenes/scenes.h"

namespace ostrel::app::dispatch {

namespace {

// Content other than objects that the projection shows: a current library item, a live scene, or
// a picture, video or splat scene on the renderer.
bool other_content_shown(DispatchContext& ctx) {
  using renderer::RenderContentMode;
  const RenderContentMode mode = ctx.renderer.content_mode();
  if (mode == RenderContentMode::Equirect || mode == RenderContentMode::Video ||
      mode == RenderContentMode::GaussianSplat)
    return true;
  return ctx.shared.with_read([](const runtime::SharedState& s) {
    return s.current_content.has_value() ||
           s.live_scene.with_read(
               [](const std::optional<scenes::LiveSceneInfo>& l) { return l.has_value(); });
  });
}

}  // namespace

void apply(RC::SyncObjects&& c, DispatchContext& ctx) {
  renderer::sync_object_meshes(ctx.renderer,
                               c.objects ? *c.objects : std::vector<model_asset::SceneObject>{});
  // Objects (or a shown environment) need the native view: a running Intuiface player gives way
  // and the projection is shown. With nothing of them left, the projection is hidden only when
  // nothing else is on it: clearing objects over a picture or a video leaves it showing.
  if (renderer::objects_shown(ctx.renderer))
    stop_intuiface_player(ctx.shared);
  else if (!other_content_shown(ctx))
    set_projection_window_visible(ctx.shared, false);
  runtime::publish_status(ctx.shared);
}

}  // namespace ostrel::app::dispatch
