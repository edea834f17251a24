#include "platform/user_dirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/env.h"

namespace ostrel::platform {
namespace {

std::optional<std::filesystem::path> home_dir() {
  if (auto h = get_env("HOME"); h && !h->empty()) return std::filesystem::path(*h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::filesystem::path system_temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_dir() {
  // Relative values are ignored, as the XDG rules ask.
  if (auto x = get_env("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/') return std::filesystem::path(*x);
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return unexpected(std::string("cannot create ") + dir.string() + ": " + std::strerror(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(std::string("cannot open ") + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = std::string("cannot read ") + dir.string() + ": " + std::strerror(errno);
  } else if (st.st_uid != ::getuid()) {
    problem = dir.string() + " belongs to another user";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    problem = dir.string() + " is open to other users and cannot be narrowed";
  }
  ::close(fd);
  if (!problem.empty()) return unexpected(problem);
  return {};
}

expected<std::filesystem::path, std::string> user_runtime_dir() {
  if (auto x = get_env("XDG_RUNTIME_DIR"); x && !x->empty() && (*x)[0] == '/') {
    std::filesystem::path p(*x);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return p;
  }
  auto p = system_temp_dir() / ("ostrel-run-" + std::to_string(::getuid()));
  if (auto ok = ensure_private_dir(p); !ok) return unexpected(ok.error());
  return p;
}

std::filesystem::path user_temp_dir() { return system_temp_dir() / ("ostrel-" + std::to_string(::getuid())); }

void remove_entries_older_than(const std::filesystem::path& dir, std::chrono::seconds max_age) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
    ::close(fd);
    return;
  }
  DIR* d = ::fdopendir(fd);  // owns fd from here on
  if (!d) {
    ::close(fd);
    return;
  }
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(max_age.count());
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat es {};
    if (::fstatat(::dirfd(d), e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(es.st_mode)) continue;
    if (es.st_mtime < cutoff) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace ostrel::platform
