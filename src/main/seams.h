// Interim entries into areas that are not built yet. Each has the interface start-up needs
// and the least behaviour that lets start-up run: empty lists, a thread body that logs and
// ends, a client that is absent. The area that builds the real service replaces the call in
// start-up and removes its entry here.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shared_state.h"
#include "config/config.h"
#include "main/data_folder.h"

namespace ostrel::runtime::seams {

// Media pipeline: the executable of a helper tool ("yt-dlp", "ffmpeg") in the "tools" folder
// next to the program, then in tools_dir, then in each folder of PATH.
std::optional<std::filesystem::path> find_tool(const std::string& name,
                                               const std::filesystem::path& tools_dir);

// Content library: the media library of <data folder>/library.json (empty when the file is
// missing; an unreadable file is moved aside first).
std::vector<content::ContentItem> load_media_library(const std::filesystem::path& library_file);
// Playlists of schedules/playlists.json (empty until the playlists exist).
std::vector<content::Playlist> load_playlists(const std::filesystem::path& playlists_file);
// Schedule entries and configuration into the record (defaults until the scheduler exists).
void load_schedules(const std::filesystem::path& schedules_file,
                    const std::filesystem::path& schedule_config_file, app::SharedState& record);

// Street View: the client with its image cache folder (absent until Street View exists).
std::shared_ptr<streetview::StreetViewClient> make_streetview_client(const std::filesystem::path& cache_dir);

// Updater: body of "ostrel-native-updater"; one update check (manifest_url absent = the
// updater's built-in address).
void run_update_check(DataPaths paths, std::optional<std::string> manifest_url);

// Media pipeline: body of the tool bootstrap thread, which fetches the missing tools and calls
// the callback of each tool it made available.
void run_tool_bootstrap(std::filesystem::path tools_dir, app::SharedStateHandle state,
                        std::function<void(std::filesystem::path)> on_ytdlp_ready,
                        std::function<void(std::filesystem::path)> on_ffmpeg_ready);

// Media pipeline: watches media_watch_directory (nothing when it is absent); returns at once.
void spawn_folder_watcher(const config::Config& config, app::SharedStateHandle state);

}  // namespace ostrel::runtime::seams
