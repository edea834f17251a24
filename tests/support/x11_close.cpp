#include "support/x11_close.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace ostrel::test {

namespace {

// An X error (a window that went away meanwhile) is noted instead of ending the test program.
bool g_x_error = false;
int note_x_error(Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

}  // namespace

bool request_window_close(const std::string& window_id) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(window_id.c_str(), &end, 0);
  if (id == 0 || end == window_id.c_str() || *end != '\0') return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  g_x_error = false;
  XErrorHandler previous = XSetErrorHandler(note_x_error);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the event goes to the client that created the window.
  const Status sent = XSendEvent(display, static_cast<Window>(id), False, NoEventMask, &event);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return sent != 0 && !g_x_error;
}

}  // namespace ostrel::test
