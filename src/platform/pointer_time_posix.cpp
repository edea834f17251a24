// Button times from the X server's own events.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include "platform/pointer_time.h"

namespace ostrel::platform {

void enable_button_server_times() { (void)SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE); }

std::optional<ButtonServerTime> button_server_time(const SDL_Event& event) {
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr) return std::nullopt;
  const SDL_SysWMmsg& msg = *event.syswm.msg;
  if (msg.subsystem != SDL_SYSWM_X11) return std::nullopt;
  const XEvent& x = msg.msg.x11.event;
  if (x.type != ButtonPress && x.type != ButtonRelease) return std::nullopt;
  return ButtonServerTime{x.type == ButtonPress, static_cast<std::uint8_t>(x.xbutton.button),
                          static_cast<std::uint32_t>(x.xbutton.time)};
}

}  // namespace ostrel::platform
