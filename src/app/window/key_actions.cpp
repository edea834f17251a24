// Key actions: SDL keys as logical keys, the window's key rules, and what each action does.
#include <imgui.h>

#include <algorithm>
#include <cctype>

#include "app/shown.h"
#include "app/shutdown.h"
#include "app/window/loop_state.h"
#include "app/window_keys.h"
#include "util/log.h"

namespace ostrel::app::window {

namespace {

LogicalKey logical_key_of(const SDL_Keysym& ks) {
  using N = LogicalKey::Named;
  switch (ks.sym) {
    case SDLK_SPACE:
      return LogicalKey::named_key(N::Space);
    case SDLK_ESCAPE:
      return LogicalKey::named_key(N::Escape);
    case SDLK_LEFT:
      return LogicalKey::named_key(N::ArrowLeft);
    case SDLK_RIGHT:
      return LogicalKey::named_key(N::ArrowRight);
    case SDLK_F2:
      return LogicalKey::named_key(N::F2);
    case SDLK_F4:
      return LogicalKey::named_key(N::F4);
    case SDLK_F7:
      return LogicalKey::named_key(N::F7);
    default:
      break;
  }
  if (ks.sym >= 'a' && ks.sym <= 'z') {
    const bool upper = ((ks.mod & KMOD_SHIFT) != 0) != ((ks.mod & KMOD_CAPS) != 0);
    const char c = static_cast<char>(ks.sym);
    return LogicalKey::character(std::string(1, upper ? static_cast<char>(std::toupper(c)) : c));
  }
  if (ks.sym >= 0x20 && ks.sym < 0x7f)
    return LogicalKey::character(std::string(1, static_cast<char>(ks.sym)));
  return LogicalKey::named_key(N::Other);
}

void send(WindowLoopState& st, runtime::RuntimeCommand cmd) { (void)st.sender.send(std::move(cmd)); }

}  // namespace

void handle_key_press(WindowLoopState& st, const SDL_Keysym& ks) {
  const LogicalKey key = logical_key_of(ks);
  KeyContext ctx;
  ctx.ctrl = (ks.mod & KMOD_CTRL) != 0;
  ctx.shift = (ks.mod & KMOD_SHIFT) != 0;
  ctx.kiosk_mode = st.shared.with_read([](const runtime::SharedState& s) { return s.config.kiosk_mode; });
  ctx.gui_text_focus = st.gui && ImGui::GetIO().WantTextInput;

  ++st.overlay_serial;  // the overlay may show what the key changed
  switch (decide_window_key(key, ctx)) {
    case KeyAction::None:
      break;
    case KeyAction::ToggleDebugOverlay:
      st.ui.debug_panel_visible = !st.ui.debug_panel_visible;
      break;
    case KeyAction::ToggleNavDebugOverlay:
      st.ui.nav_debug_visible = !st.ui.nav_debug_visible;
      log::info(kTarget, "Street View nav debug overlay {}", st.ui.nav_debug_visible ? "shown" : "hidden");
      break;
    case KeyAction::ToggleMenu:
      st.ui.menu_visible = !st.ui.menu_visible;
      break;
    case KeyAction::OpenCalibrationWizard:
      send(st, runtime::RuntimeCommand::OpenCalibrationWizard{});
      break;
    case KeyAction::PlayPause: {
      const auto stream = video_stream_view(st.services, st.shared);
      const bool playing =
          stream ? stream->playing() : st.shared.with_read([](const runtime::SharedState& s) {
            return s.playback_state == runtime::PlaybackState::Playing;
          });
      if (playing)
        send(st, runtime::RuntimeCommand::Pause{});
      else
        send(st, runtime::RuntimeCommand::Play{});
      break;
    }
    case KeyAction::UnloadActiveModule:
      log::info(kTarget, "Escape pressed; requesting active module unload");
      send(st, runtime::RuntimeCommand::UnloadActiveModule{});
      break;
    case KeyAction::SeekBack:
    case KeyAction::SeekForward: {
      const auto stream = video_stream_view(st.services, st.shared);
      if (!stream || stream->idle() || stream->is_live) break;
      const double step = decide_window_key(key, ctx) == KeyAction::SeekBack ? -10.0 : 10.0;
      send(st, runtime::RuntimeCommand::Seek{std::max(stream->position_secs + step, 0.0)});
      break;
    }
    case KeyAction::ToggleKiosk: {
      const bool kiosk = st.shared.with_write(
          [](runtime::SharedState& s) { return s.config.kiosk_mode = !s.config.kiosk_mode; });
      log::info(kTarget, "Kiosk mode: {}", kiosk);
      break;
    }
    case KeyAction::EnterSafeMode:
      st.shared.with_write(
          [](runtime::SharedState& s) { set_runtime_state(s, runtime::RuntimeState::SafeMode); });
      log::info(kTarget, "Entering safe mode — exiting render loop");
      st.exit_requested = true;
      break;
    case KeyAction::Shutdown:
      begin_shutdown(st.shared);
      st.exit_requested = true;
      break;
    case KeyAction::ResetView:
      // The same reset as every other sender's: the view and the splat camera.
      send(st, runtime::RuntimeCommand::ResetView{});
      st.next_frame_at = Clock::now();
      break;
  }
}

}  // namespace ostrel::app::window
