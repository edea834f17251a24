// JSON descriptions of the playlist records, for code that reads them inside records of its own
// (the playlist routes' request bodies).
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

}  // namespace ostrel::json
