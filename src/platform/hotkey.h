// System-wide hotkeys: a key chord that reaches this program whichever application has the
// keyboard focus. X11: XGrabKey on the root window through a connection of its own, grabbed
// for every combination of the lock modifiers (Caps Lock, Num Lock, Scroll Lock) so that the
// chord works whatever lock state the keyboard is in.
#pragma once
#include <memory>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

class GlobalHotkey {
 public:
  // Registers Ctrl+`letter` (a lower-case ASCII letter) with no other modifier. The error text
  // carries the window system's own error text and code.
  [[nodiscard]] static expected<std::unique_ptr<GlobalHotkey>, std::string> register_ctrl_letter(char letter);

  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;
  // Releases the grab and the connection.
  ~GlobalHotkey();

  enum class Wait {
    Pressed,  // the chord was pressed once
    Stopped,  // request_stop() was called
    Failed,   // the window-system connection failed; nothing more will arrive
  };
  // Blocks the calling thread until the next press, a stop request or a failure.
  Wait wait_for_press();
  // Called from any thread. Makes a current or the next wait_for_press() return Stopped.
  void request_stop();

 private:
  GlobalHotkey() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::platform
