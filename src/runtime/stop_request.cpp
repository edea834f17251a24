#include "runtime/stop_request.h"

#include <atomic>

#include "platform/gui_window.h"

namespace ostrel::runtime {

namespace {
std::atomic<bool> g_stop_requested{false};
}  // namespace

void note_stop_requested() {
  g_stop_requested.store(true);
  platform::close_gui_windows();
}
bool stop_requested() { return g_stop_requested.load(); }

}  // namespace ostrel::runtime
