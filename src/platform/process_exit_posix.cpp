#include "platform/process_exit.h"

#include <unistd.h>

#include <cstdio>

namespace ostrel::platform {
[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}
}  // namespace ostrel::platform
