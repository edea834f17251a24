// When the window system saw a pointer button go down or up. SDL stamps an event when it reads
// it, so a window loop busy for a while (a long frame on a loaded machine) reads a press and its
// release at one moment; the window system's own times keep how long the button was really
// down. X11: the server time of a ButtonPress or ButtonRelease, from the window-system messages
// SDL hands over once asked to.
#pragma once
#include <cstdint>
#include <optional>

union SDL_Event;

namespace ostrel::platform {

struct ButtonServerTime {
  bool pressed = false;
  std::uint8_t button = 0;    // SDL's numbering: 1 left, 2 middle, 3 right
  std::uint32_t time_ms = 0;  // the window system's clock in milliseconds (it wraps)
};

// Asks SDL for the window system's messages (SDL_SYSWMEVENT), which the call below reads.
void enable_button_server_times();

// The button change an SDL_SYSWMEVENT carries; none for any other event or message.
std::optional<ButtonServerTime> button_server_time(const SDL_Event& event);

}  // namespace ostrel::platform
