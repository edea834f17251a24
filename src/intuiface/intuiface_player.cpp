#include "intuiface/intuiface_player.h"

#include <array>
#include <system_error>
#include <utility>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "util/ascii.h"
#include "util/log.h"
#include "util/utf8.h"

namespace ostrel::intuiface {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kPlayerFolders = {"Programs/intuiface-player", "Intuiface/Player",
                                                            "Intuiface/Intuiface Player", "Intuiface"};
constexpr std::array<std::string_view, 4> kPlayerNames = {"intuiface-player", "IntuifacePlayer",
                                                          "Intuiface Player", "Player"};
// Files in the folder and in two levels of subfolders.
constexpr int kSearchDepth = 3;

// An environment value that is set and valid text.
std::optional<std::string> env_text(const std::string& name) {
  auto value = platform::get_env(name);
  if (!value || !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_player_file_name(const fs::path& file) {
  const std::string name = util::ascii_lower(file.filename().string());
  return name.ends_with(platform::executable_suffix()) && name.find("intuiface") != std::string::npos &&
         name.find("player") != std::string::npos;
}

// Depth first, in the order the file system lists the entries; a folder that cannot be listed
// yields nothing.
std::optional<fs::path> search_player_exe_recursive(const fs::path& folder, int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) {
      if (is_player_file_name(entry.path()) && platform::is_executable_file(entry.path()))
        return entry.path();
    } else if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      if (auto found = search_player_exe_recursive(entry.path(), depth - 1)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_app_data_dir() {
  if (auto value = env_text("LOCALAPPDATA")) return fs::path(*value);
  return platform::roaming_app_data_dir();
}

std::vector<fs::path> player_search_roots() {
  std::vector<fs::path> roots;
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"})
    if (auto value = env_text(name)) roots.emplace_back(*value);
  if (auto local = local_app_data_dir()) roots.push_back(*local);
  roots.emplace_back("/opt");
  roots.emplace_back("/usr/local");
  return roots;
}

std::optional<fs::path> find_player_exe_under(const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    for (const std::string_view folder_name : kPlayerFolders) {
      const fs::path folder = root / folder_name;
      for (const std::string_view name : kPlayerNames) {
        fs::path candidate = folder / platform::executable_file_name(name);
        if (platform::is_executable_file(candidate)) return candidate;
      }
      if (auto found = search_player_exe_recursive(folder, kSearchDepth)) return found;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_intuiface_player_exe(const std::optional<std::string>& configured) {
  if (configured && !configured->empty() && platform::is_executable_file(*configured))
    return fs::path(*configured);
  return find_player_exe_under(player_search_roots());
}

bool is_intuiface_player_running(const fs::path& exe) {
  if (exe.filename().empty()) return false;
  const auto running = platform::processes_running(exe);
  return running && !running->empty();
}

expected<platform::ProcessEnd, std::string> close_intuiface_player(const fs::path& exe) {
  if (exe.filename().empty() || !util::is_valid_utf8(exe.filename().string()))
    return unexpected(std::string(kPlayerNameNotFound));
  auto ended = platform::end_processes_running(exe);
  if (!ended) return unexpected(std::move(ended.error()));
  for (const auto& [pid, reason] : ended->refused)
    log::warn(kPlayerLogTarget, "Could not end Intuiface Player process {}: {}", pid, reason);
  return std::move(*ended);
}

void wait_for_intuiface_player_exit(platform::ProcessEnd& ended) {
  (void)ended.wait_until_gone(kPlayerExitWait);
}

std::optional<fs::path> player_cache_dir() {
  auto local = local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / "Ostrel" / "IntuifacePlayerCache";
}

expected<PlayerLaunchResult, std::string> launch_intuiface_player(const fs::path& exe) {
  if (is_intuiface_player_running(exe))
    return PlayerLaunchResult{false, exe.string(), std::string(kPlayerAlreadyRunning)};
  std::vector<std::string> args = {"--disable-gpu-shader-disk-cache"};
  if (const auto cache = player_cache_dir()) {
    // Outside the data folder, and owner-only like every folder the program makes.
    if (auto made = platform::create_owner_only_directories(*cache); !made)
      log::warn(kPlayerLogTarget, "Could not create Intuiface Player cache dir {}: {}", cache->string(),
                made.error());
    else
      args.push_back("--disk-cache-dir=" + cache->string());
  }
  platform::SpawnOptions options;
  options.working_dir = exe.parent_path();
  auto started = platform::spawn_detached(exe.string(), args, options);
  if (!started) return unexpected(std::move(started.error()));
  return PlayerLaunchResult{true, exe.string(), std::string(kPlayerLaunchRequested)};
}

expected<PlayerLaunchResult, std::string> carry_out_player_action(
    PlayerAction action, const std::optional<std::string>& configured) {
  const auto exe = find_intuiface_player_exe(configured);
  if (!exe) return unexpected(std::string(kPlayerNotFound));
  if (action == PlayerAction::Launch) return launch_intuiface_player(*exe);
  const bool running = is_intuiface_player_running(*exe);
  if (running) {
    auto ended = close_intuiface_player(*exe);
    if (!ended) return unexpected(std::move(ended.error()));
    wait_for_intuiface_player_exit(*ended);
  }
  if (action == PlayerAction::Restart) return launch_intuiface_player(*exe);
  return PlayerLaunchResult{false, exe->string(),
                            std::string(running ? kPlayerCloseRequested : kPlayerNotRunning)};
}

}  // namespace ostrel::intuiface
