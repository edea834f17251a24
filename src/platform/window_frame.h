// The frame a window manager draws around a window, and whether the window is on screen. The projection
// window is borderless; the window system's own hint is set on the native window so that every window
// manager, also one started after the window was made, leaves it without a frame.
#pragma once
#include "platform/input_shape.h"

namespace ostrel::platform {

// Asks the window manager for no frame and no title bar (X11: _MOTIF_WM_HINTS decorations 0).
// A window that is not an X11 window is left alone.
void remove_window_decorations(const NativeWindow& window);

// Maps the window again when it is not on screen (unmapped or iconified), asking the server
// itself rather than trusting events still on their way. Non-X11 windows are left alone.
void ensure_window_mapped(const NativeWindow& window);

// Gives the window the keyboard focus when it is on screen. In a session without a window
// manager nothing else hands the focus back to a window that lost it. Non-X11 windows are left
// alone.
void take_keyboard_focus(const NativeWindow& window);

}  // namespace ostrel::platform
