// The inline wizard host: the calibration wizard inside the projection window's overlay, and
// the profile and password it hands back.
#include "app/window/loop_state.h"
#include "util/log.h"

namespace ostrel::app::window {

void collect_inline_wizard_outcome(WindowLoopState& st) {
  if (!st.ui.inline_wizard) return;
  auto outcome = st.ui.inline_wizard->results.try_recv();
  if (!outcome) return;
  st.ui.inline_wizard.reset();
  if (!outcome->saved) {
    st.shared.with_write([](SharedState& s) { s.state = RuntimeState::Idle; });
    log::info(kTarget, "Inline wizard cancelled");
    return;
  }
  struct Settings {
    config::Config config;
    std::filesystem::path file;
  };
  const Settings settings = st.shared.with_write([&](SharedState& s) {
    s.config.last_profile_id = outcome->saved->id.to_string();
    s.config.setup_password_hash = outcome->setup_password_hash;
    s.active_profile = std::move(*outcome->saved);
    s.profile_changed = true;
    s.state = RuntimeState::Idle;
    return Settings{config::clone_config(s.config), s.paths.config_file};
  });
  // Saved after the lock is let go: the new profile and password must not wait for the disk.
  if (!settings.file.empty()) {
    if (auto saved = config::save_config(settings.config, settings.file); !saved)
      log::warn(kTarget, "Failed to save settings after the inline wizard: {}", saved.error());
  }
  log::info(kTarget, "Profile saved from inline wizard");
}

void open_inline_wizard(WindowLoopState& st) {
  if (st.ui.inline_wizard) {
    SDL_RaiseWindow(st.window);
    request_redraw(st);
    return;
  }
  InlineWizard wizard;
  st.shared.with_read([&](const SharedState& s) {
    wizard.mosaic = profile::reference_mosaic_size(s.active_profile);
    wizard.profile = s.active_profile;
    wizard.setup_password_hash = s.config.setup_password_hash;
  });
  unload_active_modules(st.services, st.shared, *st.renderer, "inline calibration wizard launch");
  auto [tx, rx] = Channel<InlineWizardOutcome>::create();
  wizard.result_tx = std::move(tx);
  wizard.results = std::move(rx);
  st.ui.inline_wizard = std::move(wizard);
  st.shared.with_write([](SharedState& s) { s.state = RuntimeState::Calibrating; });
  st.renderer->content_mode = renderer::RenderContentMode::TestPattern;
  log::info(kTarget, "Calibration wizard opened inline");
  SDL_RaiseWindow(st.window);
  request_redraw(st);
}

}  // namespace ostrel::app::window
