// Watching one folder for files that appear or change in it (not in its sub-folders). The
// watcher's own thread sleeps until the system reports something and hands each event to the
// callback on that thread.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/expected.h"

namespace ostrel::platform {

enum class DirWatchEventKind {
  Created,   // a file was made in the folder or moved into it
  Modified,  // a file's content was written (or the writer closed it)
  Other,     // removals, moves out, sub-folders and the rest
};

struct DirWatchEvent {
  DirWatchEventKind kind = DirWatchEventKind::Other;
  std::vector<std::filesystem::path> paths;  // the folder joined with each affected name
};

// An event, or a watcher error (events were lost, or the folder itself went away).
using DirWatchCallback = std::function<void(const expected<DirWatchEvent, std::string>&)>;

class DirectoryWatcher {
 public:
  // Starts watching `folder`; the error says why the folder cannot be watched.
  [[nodiscard]] static expected<std::unique_ptr<DirectoryWatcher>, std::string> watch(
      const std::filesystem::path& folder, DirWatchCallback callback);
  // Stops the watch and waits for the watcher's thread (a callback in progress finishes first).
  virtual ~DirectoryWatcher() = default;

 protected:
  DirectoryWatcher() = default;
};

}  // namespace ostrel::platform
