// FIXME: stands in for the schedule files until they are built and their evaluation
// (no entries, the default configuration, nothing ever applies).
#include "playlist/playlist.h"

namespace ostrel::playlist {

ScheduleRuntime load_schedules(const std::filesystem::path&, const std::filesystem::path&) { return {}; }

ScheduleDecision evaluate_schedule(std::span<const ScheduleEntry>, std::chrono::system_clock::time_point) {
  return {};
}

}  // namespace ostrel::playlist
