// The data folder: where it is (`resolve_data_folder`), the paths of its fixed files and
// subfolders (`DataPaths`), and the start-up preparation of those folders.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.h"

namespace ostrel::config {

// The thirteen paths of the data folder. A plain value: copies are independent.
struct DataPaths {
  std::filesystem::path data_dir;
  std::filesystem::path config_file;       // config.json
  std::filesystem::path profiles_dir;      // profiles
  std::filesystem::path media_dir;         // media
  std::filesystem::path thumbnails_dir;    // media/thumbnails
  std::filesystem::path schedules_dir;     // schedules
  std::filesystem::path logs_dir;          // logs
  std::filesystem::path temp_dir;          // temp
  std::filesystem::path downloads_dir;     // temp/downloads (emptied at every start)
  std::filesystem::path transcode_dir;     // temp/transcode (emptied at every start)
  std::filesystem::path splat_cache_dir;   // splats/cache
  std::filesystem::path tools_dir;         // tools
  std::filesystem::path search_cache_dir;  // cache/search

  bool operator==(const DataPaths&) const = default;

  static DataPaths from_data_dir(const std::filesystem::path& data_dir);
};

DataPaths clone_data_paths(const DataPaths& paths);

// The command line's folder wins (as written, even when empty); then OSTREL_DATA_DIR (set and
// valid UTF-8); then the user's application-data folder plus "Ostrel/VuriduzevIrezeza".
std::filesystem::path resolve_data_folder(const std::optional<std::string>& cli_data_dir);

// Creates the data folder and `temp` owner-only (0700) when they are missing, then the
// subfolders (the first failure is returned, naming the folder), and empties the two temporary
// working folders (failures there are ignored).
[[nodiscard]] expected<void, std::string> prepare_data_folder(const DataPaths& paths);

// Removes what saves interrupted by a crash left behind (temporary files no live process holds)
// from every folder the program saves data files in; returns the paths removed.
std::vector<std::filesystem::path> remove_leftover_temp_files(const DataPaths& paths);

}  // namespace ostrel::config
