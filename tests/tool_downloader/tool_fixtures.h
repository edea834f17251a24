// Fixtures of the tool installation tests: ZIP archives made on the spot (support/zip_fixtures.h),
// a record of every progress value, and the permission bits of installed files.
#pragma once
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/zip_fixtures.h"
#include "tool_downloader/tool_downloader.h"

namespace ostrel::test {

// Collects every value the installation reports.
class ProgressLog {
 public:
  tool_downloader::ToolProgress sink() {
    return [this](const tool_downloader::ToolDownloadState& s) {
      std::lock_guard lock(mutex_);
      states_.push_back(s);
    };
  }
  std::vector<tool_downloader::ToolDownloadState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<tool_downloader::ToolDownloadState> states_;
};

bool is_executable_file(const std::filesystem::path& file);

// Lists every entry below `dir` (relative, sorted), for "nothing else was left" checks.
std::vector<std::string> tree(const std::filesystem::path& dir);

}  // namespace ostrel::test
