// The projection window's keys: which action a key press asks for, given the modifiers,
// kiosk mode and whether a GUI text field has the keyboard focus. Pure; the window loop
// carries the actions out.
#pragma once
#include <cstdint>
#include <string>

namespace ostrel::app {

// A key press's logical key: a named key, or the character it types (case-sensitive).
struct LogicalKey {
  enum class Named : std::uint8_t { None, Space, Escape, ArrowLeft, ArrowRight, F2, F4, F7, Other };
  Named named = Named::None;
  std::string text;  // with Named::None: the typed character(s)

  static LogicalKey named_key(Named n) { return {n, {}}; }
  static LogicalKey character(std::string t) { return {Named::None, std::move(t)}; }
};

enum class KeyAction : std::uint8_t {
  None,  // nothing (also: a kiosk-locked key, used up)
  ToggleDebugOverlay,
  ToggleNavDebugOverlay,
  ToggleMenu,
  OpenCalibrationWizard,
  PlayPause,
  UnloadActiveModule,
  SeekBack,     // 10 s back, when a non-live stream is not idle
  SeekForward,  // 10 s forward, likewise
  ToggleKiosk,
  EnterSafeMode,
  Shutdown,
  ResetView,
};

struct KeyContext {
  bool ctrl = false;
  bool shift = false;
  bool kiosk_mode = false;
  bool gui_text_focus = false;  // a text field of the GUI is being edited
};

// The rules in order; the first that matches decides.
KeyAction decide_window_key(const LogicalKey& key, const KeyContext& ctx);

// The chords that work whatever has the focus (kiosk toggle, safe mode, quit, view reset).
KeyAction decide_window_chord(const LogicalKey& key, bool ctrl, bool shift);

}  // namespace ostrel::app
