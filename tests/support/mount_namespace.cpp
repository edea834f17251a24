#include "support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace ostrel::test {

namespace {

std::string step_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

expected<void, std::string> enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return unexpected(step_error("unshare(CLONE_NEWNS)"));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return unexpected(step_error("making the mounts private"));
  return {};
}

expected<void, std::string> with_private_shared_memory(const std::function<void()>& fn) {
  expected<void, std::string> result;
  std::thread worker([&] {
    result = enter_private_mount_namespace();
    if (result && ::mount("ostrel-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
      result = unexpected(step_error("mounting a tmpfs on /dev/shm"));
    if (result) fn();
  });
  worker.join();
  return result;
}

}  // namespace ostrel::test
