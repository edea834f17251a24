// Closing a window as a window manager's close button does: the WM_DELETE_WINDOW message of the
// WM_PROTOCOLS client message, sent to the window's owner. Under Xvfb there is no window manager
// to press that button, so tests send the message themselves.
#pragma once
#include <string>

namespace ostrel::test {

// Sends the close request to the window with that X id (decimal or "0x..." as xdotool and
// xwininfo print it) on this process's DISPLAY; false when the display or the window is missing.
bool request_window_close(const std::string& window_id);

}  // namespace ostrel::test
