#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/window_frame.h"

namespace ostrel::platform {

void remove_window_decorations(const NativeWindow& window) {
  if (!window.is_x11()) return;
  auto* dpy = static_cast<Display*>(window.x11_display);
  // The Motif hints record: flags (bit 1: the decorations field is set), functions,
  // decorations (0: none), input mode, status.
  const Atom hints_atom = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  const long hints[5] = {2, 0, 0, 0, 0};
  XChangeProperty(dpy, static_cast<Window>(window.x11_window), hints_atom, hints_atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(dpy);
}

void ensure_window_mapped(const NativeWindow& window) {
  if (!window.is_x11()) return;
  auto* dpy = static_cast<Display*>(window.x11_display);
  const auto xid = static_cast<Window>(window.x11_window);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, xid, &attrs) == 0 || attrs.map_state != IsUnmapped) return;
  XMapRaised(dpy, xid);
  XFlush(dpy);
}

void take_keyboard_focus(const NativeWindow& window) {
  if (!window.is_x11()) return;
  auto* dpy = static_cast<Display*>(window.x11_display);
  const auto xid = static_cast<Window>(window.x11_window);
  XWindowAttributes attrs;
  // Only a viewable window can take the focus (anything else is a protocol error).
  if (XGetWindowAttributes(dpy, xid, &attrs) == 0 || attrs.map_state != IsViewable) return;
  XSetInputFocus(dpy, xid, RevertToParent, CurrentTime);
  XFlush(dpy);
}

}  // namespace ostrel::platform
