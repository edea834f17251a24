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
  // Set when the advance moved on to a picture, cleared once that picture's load has ended
  // (shown, failed or replaced): the timer never moves on while a picture is still loading, so
  // however short the durations, the projection changes at most once per picture load.
  bool awaiting_picture = false;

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

// The shortest time the timer shows an item for, whatever its stored duration: every switch
// loads, decodes and draws a picture (or starts a video), so durations just above zero (stored
// before they were refused, or written by hand) would otherwise switch at every tick and keep
// the decoders and the renderer busy without pause. Longer durations are kept as they are.
inline constexpr double kMinItemSeconds = 1.0;

// Whether the current item of a playing playlist has a duration that has passed by `now`
// (at least kMinItemSeconds).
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

// The weekdays of an entry's window; the number is the weekday counted from Monday.
enum class DayOfWeek : std::uint8_t { Mon = 0, Tue = 1, Wed = 2, Thu = 3, Fri = 4, Sat = 5, Sun = 6 };

struct ScheduleEntry {
  Uuid id;
  ScheduleTargetType target_type = ScheduleTargetType::Content;  // content or playlist
  Uuid target_id;                                                // never checked when stored
  std::vector<DayOfWeek> days_of_week;                           // the days the window starts on
  std::string start_time;                                        // local "HH:MM", as given
  std::string end_time;                                          // before the start: over midnight
  std::optional<std::string> start_date;                         // "YYYY-MM-DD", inclusive
  std::optional<std::string> end_date;                           // "YYYY-MM-DD", inclusive
  bool persist = false;  // written to schedules.json; otherwise gone at the next start
  UtcDateTime created_at;
  UtcDateTime updated_at;  // the latest wins among entries that apply at once

  bool operator==(const ScheduleEntry&) const = default;
};

struct ScheduleConfig {
  std::optional<ScheduleTargetType> default_target_type;
  std::optional<Uuid> default_target_id;
  std::uint64_t override_timeout_seconds = 300;  // whole seconds

  bool operator==(const ScheduleConfig&) const = default;
};

enum class ScheduleStatus { Active = 0, Overridden = 1, Idle = 2 };

// What the scheduler starts from: the entries of schedules.json and schedule_config.json.
struct ScheduleRuntime {
  std::vector<ScheduleEntry> entries;
  ScheduleConfig config;
};

// The schedule entries and configuration of the two files. A missing file gives the empty list
// or the defaults silently; a file that does not read is first moved aside with a WARN.
ScheduleRuntime load_schedules(const std::filesystem::path& schedules_file,
                               const std::filesystem::path& schedule_config_file);

// "content", "playlist" ("none" for a decision without a target).
std::string_view schedule_target_type_name(ScheduleTargetType type);

// One entry or the configuration in the compact form of API answers.
std::string schedule_entry_to_json(const ScheduleEntry& entry);
std::string schedule_entries_to_json(std::span<const ScheduleEntry> entries);
std::string schedule_config_to_json(const ScheduleConfig& config);
// The pretty file forms: the persisted entries only, and the configuration.
std::string persisted_schedules_to_text(std::span<const ScheduleEntry> entries);
std::string schedule_config_to_text(const ScheduleConfig& config);

// Writes the entries whose `persist` is set to schedules.json, and the configuration to
// schedule_config.json; each file replaced atomically. Callers hold the write lock.
[[nodiscard]] expected<void, std::string> save_schedules(std::span<const ScheduleEntry> entries,
                                                         const std::filesystem::path& schedules_file);
[[nodiscard]] expected<void, std::string> save_schedule_config(
    const ScheduleConfig& config, const std::filesystem::path& schedule_config_file);

// The daily window's bounds: "HH:MM" (one or two digits each, hours to 23, minutes to 59) as
// the time of day; nullopt for any other text.
std::optional<std::chrono::nanoseconds> parse_schedule_time(std::string_view text);
// Whether a text is a calendar date "YYYY-MM-DD" (month and day may have one digit).
bool valid_schedule_date(std::string_view text);

// The local clock values one evaluation reads: today's date "YYYY-MM-DD", today's weekday and
// yesterday's (Monday 0), and the time of day. Yesterday's weekday is today's when yesterday's
// date at this clock time falls in a daylight-saving gap or repeat.
struct LocalClock {
  std::string today;
  unsigned today_weekday = 0;
  unsigned yesterday_weekday = 0;
  std::chrono::nanoseconds now_time{0};
};
// The clock values at `now` in a time zone ("Europe/Berlin"); an empty name is this computer's
// zone (the TZ variable when set, else the system's). An unknown zone reads as UTC.
LocalClock local_clock(std::chrono::system_clock::time_point now, std::string_view zone_name = {});

// Whether an entry applies at those clock values: inside its dates (compared as text), and inside
// its window on a listed day (the end minute excluded; a window over midnight belongs to the day
// it starts on).
bool schedule_entry_matches(const ScheduleEntry& entry, const LocalClock& clock);

// Which entry applies at a moment: type `None` when none does (the ids then carry nothing).
struct ScheduleDecision {
  ScheduleTargetType target_type = ScheduleTargetType::None;
  Uuid target_id;
  Uuid entry_id;

  bool operator==(const ScheduleDecision&) const = default;
};

// The entry that applies at `now` on this computer's local clock; of several, the one updated
// last (list order among equal times).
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
