// Surviving the loss of the X server (the display closed, Xvfb killed, a kiosk session ended).
// Xlib's own answer to a broken connection ends the whole process at once, from whichever thread
// notices first, while the other threads still run: the program crashes instead of ending in
// order. Each connection the program opens is marked to survive; the first loss is reported
// once, and the window loop, woken by its own connection's end, stops as a quit would and leaves
// the windowing system alone from then on (every further call on the dead server would fail).
#pragma once
#include <functional>

namespace ostrel::platform {

// The handler of the first loss; runs once, on the thread that noticed it, inside Xlib's error
// path: it must only pass the news on (a log line, a flag). Installs the process-wide Xlib
// handler on its first call. Called from any thread.
void set_display_loss_handler(std::function<void()> on_lost);

// Marks one Xlib connection (a Display*) to survive its server's loss. Called from any thread.
void survive_display_loss(void* x11_display);

// A connection's end seen by other means (its socket hung up). Called from any thread.
void report_display_lost();

// Whether the X server has gone away. Called from any thread.
bool display_lost();

}  // namespace ostrel::platform
