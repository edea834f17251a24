// Button times read from the X server's own events, as SDL hands them over. Built alone: the X
// headers' macros (None, Bool...) must not reach other files of a batch.
#include <gtest/gtest.h>

#include "platform/pointer_time.h"

// The X headers last: their macros (None, Bool...) would break the headers after them.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

namespace ostrel::platform {
namespace {

SDL_Event window_system_event(SDL_SysWMmsg& msg) {
  SDL_Event ev{};
  ev.type = SDL_SYSWMEVENT;
  ev.syswm.msg = &msg;
  return ev;
}

TEST(ButtonServerTime, PressesAndReleasesCarryTheServersTimeAndNothingElseDoes) {
  SDL_SysWMmsg msg{};
  msg.subsystem = SDL_SYSWM_X11;
  XEvent& x = msg.msg.x11.event;

  x.xbutton.type = ButtonPress;
  x.xbutton.button = Button1;
  x.xbutton.time = 4294967290u;  // just before the server's clock wraps
  auto t = button_server_time(window_system_event(msg));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->pressed);
  EXPECT_EQ(t->button, SDL_BUTTON_LEFT);
  EXPECT_EQ(t->time_ms, 4294967290u);

  x.xbutton.type = ButtonRelease;
  x.xbutton.button = Button3;
  x.xbutton.time = 1200;
  t = button_server_time(window_system_event(msg));
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->pressed);
  EXPECT_EQ(t->button, SDL_BUTTON_RIGHT);
  EXPECT_EQ(t->time_ms, 1200u);

  x.type = MotionNotify;
  EXPECT_FALSE(button_server_time(window_system_event(msg)));
  x.type = ButtonPress;
  msg.subsystem = SDL_SYSWM_WAYLAND;
  EXPECT_FALSE(button_server_time(window_system_event(msg)));

  SDL_Event button{};
  button.type = SDL_MOUSEBUTTONDOWN;
  EXPECT_FALSE(button_server_time(button));
}

}  // namespace
}  // namespace ostrel::platform
