#include "platform/confined_file.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace ostrel::platform {

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

ConfinedOpenError error_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ConfinedOpenError::NotFound;
    case ELOOP:  // a link where none may be
    case EXDEV:  // a name that would leave the folder
      return ConfinedOpenError::Refused;
    default:
      return ConfinedOpenError::Failed;
  }
}

// Set once the kernel said it has no openat2 (older than 5.6, or a filter forbids it).
std::atomic<bool> no_openat2{false};

int open_with_openat2(int dir, const std::string& relative) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kReadFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = -1;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// One component at a time: every folder on the way and the last name are opened without
// following a link (a link as a folder gives ENOTDIR or ELOOP, as the last name ELOOP).
int open_per_component(int dir, const std::filesystem::path& relative) {
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (current.fd < 0) return -1;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || name.find('/') != std::string::npos) {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(name);
  }
  if (parts.empty()) return current.release();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(current.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return -1;
    std::swap(current.fd, next.fd);
  }
  return ::openat(current.fd, parts.back().c_str(), kReadFlags | O_NOFOLLOW);
}

}  // namespace

ConfinedFile::ConfinedFile(ConfinedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), kind_(other.kind_), size_(other.size_), modified_(other.modified_) {}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    kind_ = other.kind_;
    size_ = other.size_;
    modified_ = other.modified_;
  }
  return *this;
}

ConfinedFile::~ConfinedFile() {
  if (fd_ >= 0) ::close(fd_);
}

expected<std::size_t, std::string> ConfinedFile::read_at(std::uint64_t offset, char* data,
                                                         std::size_t size) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(std::string(std::strerror(errno)));
  }
}

expected<ConfinedFile, ConfinedOpenError> open_beneath(const std::filesystem::path& folder,
                                                       const std::filesystem::path& relative,
                                                       ConfinedWalk walk) {
  // The folder is the configured one: links to it are followed.
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return unexpected(error_of(errno));
  if (relative.is_absolute()) return unexpected(ConfinedOpenError::Refused);
  const std::string rel = relative.empty() ? std::string(".") : relative.string();

  int fd = -1;
  bool done = false;
  if (walk == ConfinedWalk::Best && !no_openat2.load(std::memory_order_relaxed)) {
    fd = open_with_openat2(dir.fd, rel);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      done = true;
    } else {
      no_openat2.store(true, std::memory_order_relaxed);
    }
  }
  if (!done) fd = open_per_component(dir.fd, relative);
  if (fd < 0) return unexpected(error_of(errno));
  Fd file(fd);

  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return unexpected(ConfinedOpenError::Failed);
  const ConfinedFile::Kind kind = S_ISREG(st.st_mode)   ? ConfinedFile::Kind::Regular
                                  : S_ISDIR(st.st_mode) ? ConfinedFile::Kind::Directory
                                                        : ConfinedFile::Kind::Other;
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return ConfinedFile(file.release(), kind, static_cast<std::uint64_t>(st.st_size), modified);
}

}  // namespace ostrel::platform
