// JSON descriptions of the playlist and schedule records, for code that reads them inside records
// of its own (the request bodies of their routes).
#pragma once
#include "json/json.h"
#include "playlist/playlist.h"

namespace ostrel::json {

template <>
struct Describe<playlist::PlaylistLoopMode> {
  static const Enum<playlist::PlaylistLoopMode>& enumeration();  // "none", "single_item", "entire_playlist"
};

template <>
struct Describe<playlist::PlaylistTransition> {
  static const Enum<playlist::PlaylistTransition>& enumeration();  // "cut", "crossfade"
};

template <>
struct Describe<playlist::PlaylistItem> {
  static const Record<playlist::PlaylistItem>& record();
};

template <>
struct Describe<playlist::Playlist> {
  static const Record<playlist::Playlist>& record();
};

template <>
struct Describe<playlist::ScheduleTargetType> {
  static const Enum<playlist::ScheduleTargetType>& enumeration();  // "content", "playlist"
};

template <>
struct Describe<playlist::DayOfWeek> {
  static const Enum<playlist::DayOfWeek>& enumeration();  // "mon" ... "sun"
};

template <>
struct Describe<playlist::ScheduleEntry> {
  static const Record<playlist::ScheduleEntry>& record();
};

template <>
struct Describe<playlist::ScheduleConfig> {
  static const Record<playlist::ScheduleConfig>& record();
};

}  // namespace ostrel::json
