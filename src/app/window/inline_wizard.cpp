// The inline wizard host: the calibration wizard inside the projection window's overlay, and
// the profile and password it hands back.
#include "app/shown.h"
#include "app/window/loop_state.h"
#include "util/log.h"

namespace ostrel::app::window {

namespace {

// The overlay gains or loses the wizard's window: frames are owed until its layout settles.
void gui_changed(WindowLoopState& st) {
  ++st.overlay_serial;
  st.gui_frames_owed = kGuiSettleFrames;
  request_redraw(st);
}

}  // namespace

void collect_inline_wizard_outcome(WindowLoopState& st) {
  if (!st.inline_wizard) return;
  auto message = st.inline_wizard->results.try_recv();
  // Nothing sent yet, and the wizard can still send: it stays open.
  if (!message && !st.inline_wizard->results.closed()) return;
  const bool visible_before = st.inline_wizard->projection_visible_before;
  st.inline_wizard.reset();
  gui_changed(st);
  // The preview is over: the projection is shown or hidden again as it was before the wizard.
  set_projection_window_visible(st.shared, visible_before);
  if (!message || !*message) {
    st.shared.with_write([](runtime::SharedState& s) { set_runtime_state(s, runtime::RuntimeState::Idle); });
    log::info(kTarget, "Inline wizard cancelled");
    return;
  }
  wizard::WizardOutcome& outcome = **message;
  struct Settings {
    config::Config config;
    std::filesystem::path file;
  };
  const Settings settings = st.shared.with_write([&](runtime::SharedState& s) {
    s.config.last_profile_id = outcome.profile.id.to_string();
    s.config.setup_password_hash = outcome.setup_password_hash;
    // The saved file is one of the room's profiles from now on: listed, and activatable by id.
    s.profile_summaries.push_back(profile::summarize_profile(outcome.profile));
    s.active_profile = std::move(outcome.profile);
    s.profile_changed = true;
    set_runtime_state(s, runtime::RuntimeState::Idle);
    return Settings{runtime::config_to_persist(s), s.paths.config_file};
  });
  // Saved after the lock is let go: the new profile and password must not wait for the disk.
  if (!settings.file.empty()) {
    if (auto saved = config::save_config(settings.config, settings.file); !saved)
      log::warn(kTarget, "Failed to save settings after the inline wizard: {}", saved.error());
  }
  log::info(kTarget, "Profile saved from inline wizard");
}

void open_inline_wizard(WindowLoopState& st) {
  if (st.inline_wizard) {
    SDL_RaiseWindow(st.window);
    request_redraw(st);
    return;
  }
  profile::MosaicSize mosaic;
  std::optional<profile::RoomProfile> active;
  std::optional<std::string> hash;
  std::filesystem::path profiles_dir;
  bool visible_before = false;
  st.shared.with_read([&](const runtime::SharedState& s) {
    visible_before = s.projection_window_visible;
    mosaic = profile::reference_mosaic_size(s.active_profile);
    active = s.active_profile;
    hash = s.config.setup_password_hash;
    profiles_dir = s.profiles_dir;
  });
  unload_active_modules(st.services, st.shared, *st.renderer, "inline calibration wizard launch");
  // The preview goes through the loop's own command channel, like every other change.
  wizard::WizardPreviewSender preview = [tx = st.sender](profile::RoomProfile p) {
    return tx.send(runtime::RuntimeCommand::PreviewProfile{std::move(p)});
  };
  auto [app, results] = wizard::create_wizard_app(mosaic.width, mosaic.height, std::move(profiles_dir),
                                                  active, std::move(hash), std::move(preview), false);
  st.inline_wizard.emplace(InlineWizard{std::move(app), std::move(results), visible_before});
  st.shared.with_write([](runtime::SharedState& s) {
    set_runtime_state(s, runtime::RuntimeState::Calibrating);
    show(s, runtime::ShownContent::TestPattern);
  });
  // The walls show the room being edited as its test pattern ("Look at the main window to see
  // the live test pattern"), however hidden the projection was.
  set_projection_window_visible(st.shared, true);
  log::info(kTarget, "Calibration wizard opened inline");
  SDL_RaiseWindow(st.window);
  gui_changed(st);
}

std::optional<std::array<float, 4>> show_inline_wizard(WindowLoopState& st) {
  if (!st.inline_wizard) return std::nullopt;
  return wizard::wizard_overlay_window(st.inline_wizard->app);
}

}  // namespace ostrel::app::window
