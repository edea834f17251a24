#include "app/window_keys.h"

namespace ostrel::app {

KeyAction decide_window_chord(const LogicalKey& key, bool ctrl, bool shift) {
  if (key.named != LogicalKey::Named::None || key.text.size() != 1) return KeyAction::None;
  const char c = key.text[0];
  if (ctrl && shift && c == 'K') return KeyAction::ToggleKiosk;
  if (ctrl && shift && c == 'S') return KeyAction::EnterSafeMode;
  if (ctrl && c == 'q') return KeyAction::Shutdown;
  if (!ctrl && !shift && c == 'r') return KeyAction::ResetView;
  return KeyAction::None;
}

KeyAction decide_window_key(const LogicalKey& key, const KeyContext& ctx) {
  using N = LogicalKey::Named;
  // Operator panels and the wizard keys; in kiosk mode they are used up without effect.
  const auto locked = [&](KeyAction a) { return ctx.kiosk_mode ? KeyAction::None : a; };
  if (key.named == N::F2) return locked(KeyAction::ToggleDebugOverlay);
  if (key.named == N::F7) return locked(KeyAction::ToggleNavDebugOverlay);
  if (key.named == N::F4) return locked(KeyAction::ToggleMenu);
  const bool single = key.named == N::None && key.text.size() == 1;
  if (single && ctx.ctrl && (key.text[0] == 'l' || key.text[0] == 'm'))
    return locked(KeyAction::OpenCalibrationWizard);

  if (ctx.gui_text_focus) return decide_window_chord(key, ctx.ctrl, ctx.shift);
  if (key.named == N::Space) return KeyAction::PlayPause;
  if (key.named == N::Escape) return KeyAction::UnloadActiveModule;
  if (key.named == N::ArrowLeft) return KeyAction::SeekBack;
  if (key.named == N::ArrowRight) return KeyAction::SeekForward;
  return decide_window_chord(key, ctx.ctrl, ctx.shift);
}

}  // namespace ostrel::app
