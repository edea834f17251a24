// The guard is an flock on a file in a private per-user folder. The file's content is a state
// note: "running <pid>" while an instance holds it, "stopped" after an orderly exit. An flock
// is released by the kernel when its holder dies, so a note that still says "running" while
// the lock is free means the previous holder died: the lock was abandoned.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/user_dirs.h"

namespace ostrel::platform {
namespace {
int g_lock_fd = -1;  // held (and never closed) for the life of the process

void write_note(int fd, const std::string& note) {
  if (::ftruncate(fd, 0) != 0) return;
  const char* p = note.data();
  std::size_t left = note.size();
  off_t off = 0;
  while (left > 0) {
    ssize_t n = ::pwrite(fd, p, left, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    off += n;
    left -= static_cast<std::size_t>(n);
  }
  ::fsync(fd);
}
}  // namespace

InstanceLockResult acquire_instance_lock(const char* name, const std::optional<std::filesystem::path>& dir) {
  std::filesystem::path folder;
  if (dir) {
    folder = *dir;
  } else {
    auto d = user_runtime_dir();
    if (!d) return InstanceLockResult::Unavailable;
    folder = *d;
  }
  const std::filesystem::path file = folder / name;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLockResult::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLockResult::HeldByOther : InstanceLockResult::WaitFailed;
  }
  char buf[64] = {};
  ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  const bool abandoned = n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind("running", 0) == 0;
  write_note(fd, "running " + std::to_string(::getpid()) + "\n");
  g_lock_fd = fd;
  return abandoned ? InstanceLockResult::AcquiredAbandoned : InstanceLockResult::Acquired;
}

void mark_instance_lock_clean_exit() {
  if (g_lock_fd >= 0) write_note(g_lock_fd, "stopped\n");
}

}  // namespace ostrel::platform
