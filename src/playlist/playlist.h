// Playlists and schedules: the records the scheduler and the playlist runner keep in the shared
// state, and their start-up load from the schedules folder.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::playlist {

struct Playlist {
  std::string id;
  std::string name;
  std::vector<std::string> item_ids;
};

struct ActivePlaylist {
  std::string playlist_id;
  std::size_t item_index = 0;
  std::chrono::steady_clock::time_point item_started_at{};
  bool running = false;
};

struct ScheduleEntry {
  std::string id;
};

struct ScheduleTarget {
  std::string target_type;
  std::optional<std::string> target_id;
};

struct ScheduleConfig {
  std::string default_target_type;
  std::optional<std::string> default_target_id;
  std::uint64_t override_timeout_secs = 0;  // whole seconds
};

enum class ScheduleStatus { Idle, Active, Overridden };

// What the scheduler starts from: the entries of schedules.json and schedule_config.json.
struct ScheduleRuntime {
  std::vector<ScheduleEntry> entries;
  ScheduleConfig config;
};

// The playlists of schedules/playlists.json.
std::vector<Playlist> load_playlists(const std::filesystem::path& playlists_file);
// The schedule entries and configuration of the two files.
ScheduleRuntime load_schedules(const std::filesystem::path& schedules_file,
                               const std::filesystem::path& schedule_config_file);

}  // namespace ostrel::playlist
