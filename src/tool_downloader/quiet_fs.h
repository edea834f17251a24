// File-system steps of the tool installer whose failure is not an error of their own.
#pragma once

#include <filesystem>
#include <system_error>

namespace ostrel::tool_downloader {

// An existing file (links followed); a folder of that name does not count.
inline bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Removes a working file or folder if it is there; a failure leaves it for the next start.
inline void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}
inline void remove_all_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

}  // namespace ostrel::tool_downloader
