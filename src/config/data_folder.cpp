#include "config/data_folder.h"

#include <system_error>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "util/utf8.h"

namespace ostrel::config {
namespace fs = std::filesystem;

namespace {

// Empties the folder. An owner-only folder keeps its place and only loses what is in it, so that
// an empty one (the usual case at start-up) costs no writes; anything else in its place (a link,
// a file, a folder others may enter) is deleted with everything in it and the folder made again.
// A folder whose metadata cannot be read is left alone; every failure is ignored. Links inside
// are removed as links.
void empty_folder(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (ec) return;
  if (fs::is_directory(status) && (status.permissions() & fs::perms::all) == fs::perms::owner_all) {
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    if (!ec) {
      for (const fs::path& entry : entries) fs::remove_all(entry, ec);
      return;
    }
  }
  fs::remove_all(dir, ec);
  (void)platform::create_owner_only_directories(dir);
}

}  // namespace

DataPaths DataPaths::from_data_dir(const fs::path& data_dir) {
  DataPaths p;
  p.data_dir = data_dir;
  p.config_file = data_dir / "config.json";
  p.profiles_dir = data_dir / "profiles";
  p.media_dir = data_dir / "media";
  p.thumbnails_dir = data_dir / "media" / "thumbnails";
  p.schedules_dir = data_dir / "schedules";
  p.logs_dir = data_dir / "logs";
  p.temp_dir = data_dir / "temp";
  p.downloads_dir = data_dir / "temp" / "downloads";
  p.transcode_dir = data_dir / "temp" / "transcode";
  p.splat_cache_dir = data_dir / "splats" / "cache";
  p.tools_dir = data_dir / "tools";
  p.search_cache_dir = data_dir / "cache" / "search";
  return p;
}

DataPaths clone_data_paths(const DataPaths& paths) { return paths; }

fs::path resolve_data_folder(const std::optional<std::string>& cli_data_dir) {
  if (cli_data_dir) return fs::path(*cli_data_dir);
  if (auto env = platform::get_env("OSTREL_DATA_DIR"); env && util::is_valid_utf8(*env))
    return fs::path(*env);
  fs::path base = platform::roaming_app_data_dir().value_or(fs::path("."));
  return base / "Ostrel" / "VuriduzevIrezeza";
}

expected<void, std::string> prepare_data_folder(const DataPaths& paths) {
  // The folder holds credentials and the room's settings: only its owner may look inside. The
  // temporary folder gets the same, since downloads and conversions pass through it.
  for (const fs::path* dir : {&paths.data_dir, &paths.temp_dir}) {
    if (dir->empty()) continue;
    if (auto ok = platform::create_owner_only_directories(*dir); !ok)
      return unexpected("Failed to create folder " + dir->string() + ": " + ok.error());
  }
  const fs::path* folders[] = {&paths.profiles_dir,    &paths.media_dir,       &paths.thumbnails_dir,
                               &paths.schedules_dir,   &paths.logs_dir,        &paths.downloads_dir,
                               &paths.transcode_dir,   &paths.splat_cache_dir, &paths.tools_dir,
                               &paths.search_cache_dir};
  for (const fs::path* dir : folders) {
    if (auto ok = platform::create_owner_only_directories(*dir); !ok)
      return unexpected("Failed to create folder " + dir->string() + ": " + ok.error());
  }
  empty_folder(paths.downloads_dir);
  empty_folder(paths.transcode_dir);
  return {};
}

std::vector<fs::path> remove_leftover_temp_files(const DataPaths& paths) {
  // Every folder the program saves data files in; the two working folders are emptied anyway.
  const fs::path folders[] = {paths.data_dir,
                              paths.profiles_dir,
                              paths.media_dir,
                              paths.thumbnails_dir,
                              paths.schedules_dir,
                              paths.logs_dir,
                              paths.temp_dir,
                              paths.splat_cache_dir,
                              paths.tools_dir,
                              paths.search_cache_dir,
                              paths.data_dir / "updates",
                              paths.data_dir / "streetview_cache",
                              paths.data_dir / "scene_catalog"};
  std::vector<fs::path> removed;
  for (const fs::path& dir : folders) {
    auto gone = platform::remove_stale_temp_files(dir.empty() ? fs::path(".") : dir);
    removed.insert(removed.end(), gone.begin(), gone.end());
  }
  return removed;
}

}  // namespace ostrel::config
