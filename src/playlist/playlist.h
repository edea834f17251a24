// Playlists and the schedule records: `Playlist` and its file `playlists.json` in the data
// folder, the `ActivePlaylist` record of the playing playlist and the advance rule that moves it
// on, and the schedule records the runtime loop keeps beside them. The lists live in the shared
// state; every change there is followed, under the same write lock, by `save_playlists`.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/content.h"
#include "util/expected.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace ostrel::playlist {

// ---- Playlists ----------------------------------------------------------------------------------

// What follows the end of an item or of the last item.
enum class PlaylistLoopMode : std::uint8_t {
  None = 0,            // "none": the last item stays on screen and the playlist stops advancing
  SingleItem = 1,      // "single_item": the current item is shown again from its start
  EntirePlaylist = 2,  // "entire_playlist": item 0 follows the last item
};

// How an item is to replace the previous one; stored and answered as given.
enum class PlaylistTransition : std::uint8_t { Cut = 0, Crossfade = 1 };

std::string_view loop_mode_name(PlaylistLoopMode mode);
std::string_view transition_name(PlaylistTransition transition);

struct PlaylistItem {
  Uuid content_id;                         // a library item's id
  std::optional<double> duration_seconds;  // seconds; absent: the timer never leaves the item
  PlaylistTransition transition = PlaylistTransition::Cut;

  bool operator==(const PlaylistItem&) const = default;
};

struct Playlist {
  Uuid id;
  std::string name;
  std::vector<PlaylistItem> items;  // play order
  PlaylistLoopMode loop_mode = PlaylistLoopMode::None;
  UtcDateTime created_at;
  UtcDateTime updated_at;

  bool operator==(const Playlist&) const = default;
};

using TickClock = std::chrono::steady_clock;

// The playing playlist, at most one.
struct ActivePlaylist {
  Uuid playlist_id;
  std::uint64_t current_index = 0;
  TickClock::time_point item_started_at{};  // also reset when a missing item is passed over
  bool running = true;                      // false once a `none` playlist passed its last item

  bool operator==(const ActivePlaylist&) const = default;
};

// ---- JSON ---------------------------------------------------------------------------------------

// One playlist in the compact form of API answers (all keys in record order, no blanks).
std::string playlist_to_json(const Playlist& playlist);
// A list of playlists as a compact JSON array.
std::string playlists_to_json(std::span<const Playlist> playlists);
// The pretty form of `playlists.json` (two-space indent, `[]` when empty, no final line break).
std::string playlists_to_text(std::span<const Playlist> playlists);

// Reads `playlists.json` text: an array of `Playlist`, only blanks after it; one bad element
// rejects the whole text.
expected<std::vector<Playlist>, std::string> playlists_from_text(std::string_view text);
// Reads a list of items from a generic value (the `items` of an update body).
expected<std::vector<PlaylistItem>, std::string> playlist_items_from_value(const nlohmann::json& value);
// Reads a loop mode from a generic value (the `loop_mode` of an update body).
std::optional<PlaylistLoopMode> loop_mode_from_value(const nlohmann::json& value);

// ---- The file -----------------------------------------------------------------------------------

// <data folder>/playlists.json
std::filesystem::path playlists_path(const std::filesystem::path& data_dir);

// Writes the whole list to <data folder>/playlists.json, making missing folders above it. The
// file is replaced atomically (temporary file, then rename), so a failed or interrupted save
// leaves the previous file whole. Callers hold the shared state's write lock.
[[nodiscard]] expected<void, std::string> save_playlists(const std::filesystem::path& data_dir,
                                                         std::span<const Playlist> playlists);

// The start-up load. A missing file gives an empty list silently. A file that cannot be read or
// does not read as a list of playlists gives an empty list too, but is first moved aside to
// "playlists.json.corrupt-<unix_ms>" with a WARN, so the first save cannot destroy it.
std::vector<Playlist> load_playlists(const std::filesystem::path& data_dir);

// ---- Lookups and the advance rule ---------------------------------------------------------------

// The first playlist with this id, or null.
const Playlist* find_playlist(std::span<const Playlist> playlists, const Uuid& id);
Playlist* find_playlist_mut(std::span<Playlist> playlists, const Uuid& id);

// The record of a playlist started now (item 0, running), or nullopt when the playlist is
// missing or has no items.
std::optional<ActivePlaylist> start_playlist(std::span<const Playlist> playlists, const Uuid& id,
                                             TickClock::time_point now);

// Whether the current item of a playing playlist has a duration that has passed by `now`.
bool current_item_elapsed(const ActivePlaylist& active, const Playlist& playlist, TickClock::time_point now);

// ---- Schedule records ---------------------------------------------------------------------------

// What a schedule target names; `None` (black) occurs only in decisions, never in stored records.
enum class ScheduleTargetType : std::uint8_t { Content = 0, Playlist = 1, None = 2 };

// A target to apply: a library item, a playlist, or nothing (black; the id then carries nothing).
struct ScheduleTarget {
  ScheduleTargetType type = ScheduleTargetType::None;
  Uuid id;

  bool operator==(const ScheduleTarget&) const = default;
};

struct ScheduleEntry {
  Uuid id;
  ScheduleTargetType target_type = ScheduleTargetType::Content;
  Uuid target_id;
};

struct ScheduleConfig {
  std::optional<ScheduleTargetType> default_target_type;
  std::optional<Uuid> default_target_id;
  std::uint64_t override_timeout_secs = 300;  // whole seconds
};

enum class ScheduleStatus { Active = 0, Overridden = 1, Idle = 2 };

// What the scheduler starts from: the entries of schedules.json and schedule_config.json.
struct ScheduleRuntime {
  std::vector<ScheduleEntry> entries;
  ScheduleConfig config;
};

// The schedule entries and configuration of the two files.
ScheduleRuntime load_schedules(const std::filesystem::path& schedules_file,
                               const std::filesystem::path& schedule_config_file);

// Which entry applies at a moment: type `None` when none does (the ids then carry nothing).
struct ScheduleDecision {
  ScheduleTargetType target_type = ScheduleTargetType::None;
  Uuid target_id;
  Uuid entry_id;

  bool operator==(const ScheduleDecision&) const = default;
};

// The entry that applies at `now` on this computer's local clock.
ScheduleDecision evaluate_schedule(std::span<const ScheduleEntry> entries,
                                   std::chrono::system_clock::time_point now);

// ---- The advance rule -----------------------------------------------------------------------------

// What one advance step hands to the tick.
struct PlaylistAdvance {
  std::optional<ScheduleTarget> decision;  // a held-back schedule decision, now to be applied
  std::optional<Uuid> content_id;          // the library item to show next
};

// Moves the playing playlist on by its items' durations (up to 100 passes per call, a WARN for
// each item whose content is missing from the library). A held-back schedule decision is handed
// out (and cleared) once the current item's duration has passed or the playlist has ended.
// Called with the shared state's write lock held, on the record the lock hands over.
PlaylistAdvance advance_active_playlist(std::optional<ActivePlaylist>& active,
                                        std::optional<ScheduleTarget>& pending_decision,
                                        std::span<const Playlist> playlists,
                                        std::span<const content::ContentItem> library,
                                        TickClock::time_point now);

}  // namespace ostrel::playlist
