// The profile group: a saved room profile is activated (and remembered as the last one), or a
// profile the wizard is editing is previewed without being saved.
#include <string>

#include "app/dispatch/groups.h"
#include "profile/profile.h"
#include "renderer/renderer.h"
#include "util/log.h"

namespace ostrel::app::dispatch {

void apply(const RC::ActivateProfile& c, DispatchContext& ctx) {
  const std::string id = c.profile_id.to_string();
  const auto path =
      ctx.shared.with_read([&](const runtime::SharedState& s) { return s.profiles_dir / (id + ".json"); });
  auto loaded = profile::load_room_profile(path);
  if (!loaded) {
    log::error(kTarget, "Failed to activate profile {}: {}", id, loaded.error());
    return;
  }
  ctx.renderer.update_profile(loaded->clone());
  // The choice is saved as it is made, not only at an orderly shutdown, so that a crash
  // afterwards brings this profile back. Saved under the same hold of the lock: whoever sees the
  // new active profile also finds it in the settings file.
  const auto saved = ctx.shared.with_write([&](runtime::SharedState& s) {
    s.active_profile = std::move(*loaded);
    s.profile_changed = true;
    return runtime::persist_config(s);
  });
  log::info(kTarget, "Activated profile {}", id);
  if (!saved)
    log::warn(kTarget, "Failed to save the activated profile {} as the last profile: {}", id, saved.error());
}

void apply(RC::PreviewProfile&& c, DispatchContext& ctx) {
  ctx.renderer.update_profile(c.profile.clone());
  ctx.shared.with_write([&](runtime::SharedState& s) {
    s.active_profile = std::move(c.profile);
    // The offscreen loop's renderer is the one just updated: nothing is left to announce.
    if (!ctx.offscreen) s.profile_changed = true;
  });
  log::info(kTarget, "{}", mode_text(ctx, "Previewing profile from wizard"));
}

}  // namespace ostrel::app::dispatch
