#include "main/seams.h"

#include "content/content.h"

#include "platform/env.h"
#include "platform/process.h"
#include "util/log.h"

namespace ostrel::runtime::seams {
namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "ostrel_runtime";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

std::optional<fs::path> find_tool(const std::string& name, const fs::path& tools_dir) {
  const std::string file = platform::executable_file_name(name);
  if (auto exe = platform::current_executable_path()) {
    if (fs::path p = exe->parent_path() / "tools" / file; is_file(p)) return p;
  }
  if (fs::path p = tools_dir / file; is_file(p)) return p;
  if (auto path = platform::get_env("PATH")) {
    std::size_t start = 0;
    while (start <= path->size()) {
      std::size_t colon = path->find(':', start);
      std::string dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      start = colon == std::string::npos ? path->size() + 1 : colon + 1;
      if (dir.empty()) continue;
      if (fs::path p = fs::path(dir) / file; is_file(p)) return p;
    }
  }
  return std::nullopt;
}

std::vector<content::ContentItem> load_media_library(const fs::path& library_file) {
  return content::load_media_library(library_file.parent_path()).items;
}

std::vector<content::Playlist> load_playlists(const fs::path&) { return {}; }

void load_schedules(const fs::path&, const fs::path&, app::SharedState&) {}

std::shared_ptr<streetview::StreetViewClient> make_streetview_client(const fs::path&) { return nullptr; }

void run_update_check(DataPaths, std::optional<std::string>) {
  log::info(kTarget, "Update check skipped: the updater is not part of this build");
}

void run_tool_bootstrap(fs::path, app::SharedStateHandle, std::function<void(fs::path)>,
                        std::function<void(fs::path)>) {
  log::info(kTarget, "Tool download skipped: the tool downloader is not part of this build");
}

void spawn_folder_watcher(const config::Config&, app::SharedStateHandle) {}

}  // namespace ostrel::runtime::seams
