// Whole-file reading and atomic replacement on POSIX file systems.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

}  // namespace

expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              bool owner_only) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string base = path.filename().string();
  const mode_t mode = owner_only ? 0600 : 0666;

  int fd = -1;
  std::filesystem::path tmp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = folder / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return unexpected(os_error_text(errno));

  auto fail = [&](int code) -> expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(os_error_text(code));
  };
  // The umask may only take bits away; make owner-only files exactly 0600.
  if (owner_only && ::fchmod(fd, 0600) != 0) return fail(errno);
  if (!write_all(fd, bytes)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  const int fd_copy = fd;
  fd = -1;
  if (::close(fd_copy) != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  sync_folder(folder);
  return {};
}

expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error_text(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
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

}  // namespace ostrel::platform
