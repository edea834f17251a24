// The lifecycle group: yielding to and stopping the Intuiface player, unloading the active
// module, shutdown and restart.
#include "app/dispatch/groups.h"
#include "app/shutdown.h"
#include "util/log.h"

namespace ostrel::app::dispatch {

void apply(const RC::YieldToIntuifacePlayer&, DispatchContext& ctx) {
  // Clears every kind of native content, hides the projection and publishes the status itself.
  stop_native_content(ctx.services, ctx.shared, ctx.renderer);
}

void apply(const RC::StopIntuifacePlayer&, DispatchContext& ctx) { stop_intuiface_player(ctx.shared); }

void apply(const RC::UnloadActiveModule&, DispatchContext& ctx) {
  unload_active_modules(ctx.services, ctx.shared, ctx.renderer,
                        ctx.offscreen ? "module unload command (offscreen)" : "Escape/module unload command");
}

void apply(const RC::Shutdown&, DispatchContext& ctx) {
  begin_shutdown(ctx.shared);
  ctx.exit_requested = true;
}

void apply(const RC::Restart&, DispatchContext&) {
  log::info(kTarget, "Restart requested (restart process externally)");
}

}  // namespace ostrel::app::dispatch
