// Whole-file reading, atomic replacement and its clean-up on POSIX file systems.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace ostrel::platform {

std::string os_error_text(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);  // GNU form: returns the text
  return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

namespace {

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Flushes the folder entry of a renamed file; a failure here is not worth failing the write.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The pid in a temporary name ".<name>.tmp-<pid>-<n>", or 0 when the name has not that form.
long temp_file_pid(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= name.size()) return 0;
  const std::size_t mark = name.rfind(".tmp-", dash);
  if (mark == std::string_view::npos || mark < 2 || mark + 5 >= dash) return 0;
  auto all_digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid_text = name.substr(mark + 5, dash - mark - 5);
  if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return 0;
  long pid = 0;
  const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return 0;
  return pid;
}

}  // namespace

expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string base = path.filename().string();

  int fd = -1;
  std::filesystem::path tmp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = folder / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return unexpected(os_error_text(errno));

  auto fail = [&](int code) -> expected<void, std::string> {
    ::unlink(tmp.c_str());
    ::close(fd);
    return unexpected(os_error_text(code));
  };
  // Held until the file is renamed: the start-up clean-up passes over a locked temporary file.
  // The lock goes with the descriptor, also when the process dies.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  // The umask may only take bits away; data files are exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  sync_folder(folder);
  // Everything written reached the disk (fsync above); a late close error loses nothing.
  ::close(fd);
  return {};
}

expected<std::filesystem::path, std::string> move_aside_corrupt(const std::filesystem::path& path) {
  const auto unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string base = path.filename().string() + ".corrupt-" + std::to_string(unix_ms);
  std::filesystem::path target = path.parent_path() / base;
  std::error_code ec;
  for (int n = 1; std::filesystem::exists(target, ec) && n < 100; ++n) {
    target = path.parent_path() / (base + "-" + std::to_string(n));
  }
  std::filesystem::rename(path, target, ec);
  if (ec) return unexpected(ec.message());
  return target;
}

std::vector<std::filesystem::path> remove_stale_temp_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> removed;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return removed;
  const long self = static_cast<long>(::getpid());
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const long pid = temp_file_pid(name);
    const bool legacy = name.size() > 9 && name.ends_with(".json.tmp");
    if ((pid == 0 && !legacy) || pid == self) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const int fd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A writer that is still at work holds the lock; a dead one held it no longer.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
      removed.push_back(folder / std::string(name));
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

expected<void, std::string> create_owner_only_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The missing parents first, each owner-only too.
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0) {
      if (errno != ENOENT) return unexpected(os_error_text(errno));
      if (auto made = create_owner_only_directories(parent); !made) return made;
    }
  }
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // Exactly 0700 whatever the umask took away.
    if (::chmod(dir.c_str(), 0700) != 0) return unexpected(os_error_text(errno));
    return {};
  }
  if (errno != EEXIST) return unexpected(os_error_text(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return unexpected(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return unexpected(os_error_text(ENOTDIR));
  return {};
}

std::FILE* create_owner_only_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int code = errno;
    ::close(fd);
    errno = code;
  }
  return f;
}

bool preallocate_file(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) ||
      length > static_cast<std::uint64_t>(INT64_MAX) - offset)
    return false;
  // fallocate rather than posix_fallocate: where the file system cannot reserve blocks, the
  // latter writes zeros over the range instead, which costs more than it saves.
  return ::fallocate(::fileno(file), 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
}

bool set_file_size(std::FILE* file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  return ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
}

expected<void, std::string> make_owner_only(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return unexpected(os_error_text(errno));
  const int rc = ::fchmod(fd, 0600);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return unexpected(os_error_text(code));
  return {};
}

std::FILE* open_owner_only_for_append(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) {
    const int code = errno;
    ::close(fd);
    errno = code;
  }
  return f;
}

expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a pipe would wait for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return unexpected(os_error_text(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return unexpected(os_error_text(EISDIR));
    return unexpected(std::string("Not a regular file"));
  }
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return unexpected(os_error_text(code));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

expected<void, std::string> sync_file_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error_text(errno));
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return unexpected(os_error_text(code));
  return {};
}

}  // namespace ostrel::platform
