// Folder watching where the platform has no watcher yet.
#include "platform/dir_watch.h"

namespace ostrel::platform {

expected<std::unique_ptr<DirectoryWatcher>, std::string> DirectoryWatcher::watch(const std::filesystem::path&,
                                                                                 DirWatchCallback) {
  return unexpected(std::string("folder watching is not supported on this platform"));
}

}  // namespace ostrel::platform
