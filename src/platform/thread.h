// Thread naming (shows in debuggers and /proc).
#pragma once
#include <string>

namespace ostrel::platform {
// Names the calling thread; longer names are cut to what the OS accepts.
void set_current_thread_name(const std::string& name);
}  // namespace ostrel::platform
