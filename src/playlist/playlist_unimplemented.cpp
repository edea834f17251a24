// FIXME: stands in for the playlist and schedule files until they are built (no playlists, the
// default schedule); the build drops this file once playlist/playlist.cpp exists.
#include "playlist/playlist.h"

namespace ostrel::playlist {

std::vector<Playlist> load_playlists(const std::filesystem::path&) { return {}; }

ScheduleRuntime load_schedules(const std::filesystem::path&, const std::filesystem::path&) { return {}; }

}  // namespace ostrel::playlist
