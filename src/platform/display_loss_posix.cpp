#include "platform/display_loss.h"

#include <X11/Xlib.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace ostrel::platform {
namespace {

std::atomic<bool> g_lost{false};
std::mutex g_mutex;
std::function<void()> g_handler;
bool g_installed = false;
XErrorHandler g_previous_error_handler = nullptr;

// Whether the server end of this connection has hung up.
bool connection_hung_up(Display* display) {
  pollfd fd{ConnectionNumber(display), POLLRDHUP, 0};
  return poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// A request that fails because the server is gone (GL's buffer swap on a drawable the dead
// server no longer has) comes back as an ordinary protocol error, whose default answer also ends
// the process. Once the server is gone such errors are expected and dropped; before that they go
// to the handler that was there before.
int on_error(Display* display, XErrorEvent* event) {
  if (!g_lost.load() && connection_hung_up(display)) report_display_lost();
  if (g_lost.load()) return 0;
  return g_previous_error_handler != nullptr ? g_previous_error_handler(display, event) : 0;
}

// Every connection, marked or not, passes here first. A marked one then reaches
// `on_marked_connection_lost`, which returns where Xlib's default ends the process.
int on_io_error(Display*) {
  report_display_lost();
  return 0;
}

void on_marked_connection_lost(Display*, void*) {}

}  // namespace

void set_display_loss_handler(std::function<void()> on_lost) {
  std::lock_guard lock(g_mutex);
  g_handler = std::move(on_lost);
  if (!g_installed) {
    XSetIOErrorHandler(on_io_error);
    g_previous_error_handler = XSetErrorHandler(on_error);
    g_installed = true;
  }
}

void survive_display_loss(void* x11_display) {
  if (x11_display == nullptr) return;
  XSetIOErrorExitHandler(static_cast<Display*>(x11_display), on_marked_connection_lost, nullptr);
}

void report_display_lost() {
  if (g_lost.exchange(true)) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(g_mutex);
    handler = g_handler;
  }
  if (handler) handler();
}

bool display_lost() { return g_lost.load(); }

}  // namespace ostrel::platform
