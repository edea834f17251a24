// Three locks, all released by the kernel when their holder dies, so that nothing stale is ever
// left to clear by hand:
// - the machine-wide guard is a Unix socket bound to a name in the abstract namespace: a second
//   bind of the name fails for every user and session of the machine. The abstract namespace
//   belongs to the network namespace, so a process in another one (a container, `unshare -n`)
//   does not see the name; the data-folder lock still keeps such a process off a shared folder.
//   Like a machine-wide named mutex, the name can be taken first by any local user;
// - the per-user lock and the data-folder lock are flocks on files whose content is a state
//   note: "running <pid>" while an instance holds it, "stopped" after an orderly exit. A note
//   that still says "running" while the lock is free means the previous holder died: the lock
//   was abandoned.
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/user_dirs.h"

namespace ostrel::platform {
namespace {
// Held (and never closed) for the life of the process.
int g_machine_fd = -1;
int g_user_fd = -1;
int g_folder_fd = -1;

// `durable`: synced to the disk before returning; otherwise sync_instance_notes does it later.
void write_note(int fd, const std::string& note, bool durable = true) {
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return;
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
  if (durable) ::fsync(fd);
}

bool note_says_running(int fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
  return n > 0 && std::string(buf, static_cast<std::size_t>(n)).rfind("running", 0) == 0;
}

// Start-up writes it without waiting for the disk (a crashed process leaves it readable anyway);
// the sync that also keeps it through a power loss follows once the program serves.
void write_running_note(int fd) {
  write_note(fd, "running " + std::to_string(::getpid()) + "\n", /*durable=*/false);
}

enum class MachineGuard { Held, Busy, NotCreated, NotTried };

MachineGuard take_machine_guard(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading NUL puts the name in the abstract namespace; the rest of the name is its bytes.
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path)) return MachineGuard::NotCreated;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MachineGuard::NotCreated;
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EADDRINUSE ? MachineGuard::Busy : MachineGuard::NotTried;
  }
  g_machine_fd = fd;
  return MachineGuard::Held;
}

InstanceLockResult take_user_lock(const std::string& file_name,
                                  const std::optional<std::filesystem::path>& dir) {
  std::filesystem::path folder;
  if (dir) {
    folder = *dir;
  } else {
    auto d = user_runtime_dir();
    if (!d) return InstanceLockResult::Unavailable;
    folder = *d;
  }
  const std::filesystem::path file = folder / file_name;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLockResult::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLockResult::HeldByOther : InstanceLockResult::WaitFailed;
  }
  const bool abandoned = note_says_running(fd);
  write_running_note(fd);
  g_user_fd = fd;
  return abandoned ? InstanceLockResult::AcquiredAbandoned : InstanceLockResult::Acquired;
}

}  // namespace

InstanceLockResult acquire_instance_lock(const InstanceGuardNames& names) {
  const MachineGuard machine = take_machine_guard(names.machine);
  if (machine == MachineGuard::Busy) return InstanceLockResult::HeldByOther;
  // The per-user lock also tells an abandoned guard, which a socket cannot, and still guards a
  // user's own instances where the machine-wide name could not be taken.
  const InstanceLockResult user = take_user_lock(names.user_file, names.user_dir);
  if (user == InstanceLockResult::HeldByOther) {
    if (g_machine_fd >= 0) ::close(g_machine_fd);
    g_machine_fd = -1;
    return user;
  }
  if (user == InstanceLockResult::AcquiredAbandoned) return user;
  if (machine == MachineGuard::Held || user == InstanceLockResult::Acquired)
    return InstanceLockResult::Acquired;
  return machine == MachineGuard::NotCreated ? InstanceLockResult::Unavailable
                                             : InstanceLockResult::WaitFailed;
}

FolderLock acquire_folder_lock(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Another user's lock file: a read-only handle locks it as well.
  if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {FolderLockResult::Unavailable, std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {FolderLockResult::HeldByOther, {}};
    return {FolderLockResult::Unavailable, std::strerror(err)};
  }
  const bool abandoned = note_says_running(fd);
  // A read-only handle cannot keep the note; the next start then cannot tell a crash.
  if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, 0644);  // whatever the umask
    write_running_note(fd);
  }
  g_folder_fd = fd;
  return {abandoned ? FolderLockResult::AcquiredAbandoned : FolderLockResult::Acquired, {}};
}

void sync_instance_notes() {
  for (const int fd : {g_user_fd, g_folder_fd})
    if (fd >= 0) (void)::fsync(fd);
}

void mark_instance_lock_clean_exit() {
  write_note(g_user_fd, "stopped\n");
  if (g_folder_fd >= 0 && (::fcntl(g_folder_fd, F_GETFL) & O_ACCMODE) == O_RDWR)
    write_note(g_folder_fd, "stopped\n");
}

}  // namespace ostrel::platform
