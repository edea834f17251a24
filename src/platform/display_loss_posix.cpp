#include "platform/display_loss.h"

#include <X11/Xlib.h>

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
