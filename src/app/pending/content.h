// Stand-in until the content library and scheduler areas provide their records: the fields
// the shared state, start-up and the overlay read. Replace with the owning area's header.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/content.h"  // ContentItem, MediaLibrary

namespace ostrel::content {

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

}  // namespace ostrel::content
