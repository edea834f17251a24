#include "support/unwritable_folder.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/mount_namespace.h"

namespace ostrel::test {

namespace fs = std::filesystem;

namespace {

// Whether a file can be made in `folder` now (the probe is removed again).
bool writable(const fs::path& folder) {
  const fs::path probe = folder / ".unwritable-probe";
  const bool made = static_cast<bool>(std::ofstream(probe));
  std::error_code ec;
  fs::remove(probe, ec);
  return made;
}

std::string os_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// On the calling thread: leaves the process's mount namespace for a private copy in which
// `folder` is a read-only bind of itself. Nothing propagates back, and the copy goes with the
// thread.
expected<void, std::string> bind_read_only(const fs::path& folder) {
  if (auto entered = enter_private_mount_namespace(); !entered) return entered;
  const std::string path = folder.string();
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return unexpected(os_error("binding the folder"));
  if (::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return unexpected(os_error("remounting the folder read-only"));
  return {};
}

}  // namespace

expected<void, std::string> with_unwritable_folder(const fs::path& folder, const std::function<void()>& fn) {
  expected<void, std::string> result;
  std::thread worker([&] {
    auto bound = bind_read_only(folder);
    if (bound && writable(folder)) bound = unexpected(std::string("the read-only bind still takes writes"));
    if (bound) {
      fn();
      return;
    }
    // Without the right to make mount namespaces the test runs as an ordinary user, whom the
    // folder's permissions bind. (The failed unshare left this thread where it was.)
    const auto perms = fs::status(folder).permissions();
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    if (writable(folder)) {
      fs::permissions(folder, perms);
      result = unexpected(fmt::format("{}; and folder permissions do not bind this user", bound.error()));
      return;
    }
    fn();
    fs::permissions(folder, perms);
  });
  worker.join();
  return result;
}

}  // namespace ostrel::test
