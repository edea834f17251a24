#include "platform/thread.h"

#include <pthread.h>

namespace ostrel::platform {
void set_current_thread_name(const std::string& name) {
  // Linux allows 15 characters plus the terminator.
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}
}  // namespace ostrel::platform
