#include "platform/open_files.h"

#include <sys/resource.h>

namespace ostrel::platform {

std::uint64_t open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return static_cast<std::uint64_t>(r.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur != r.rlim_max) {
    rlimit wanted = r;
    wanted.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &wanted);  // refused: the old limit stays in force
  }
  return open_file_limit();
}

}  // namespace ostrel::platform
