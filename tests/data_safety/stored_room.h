// A data folder stocked before the program starts: room profiles, a library item, and settings
// that bind the control server to loopback; and the real program started on it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "content/content.h"
#include "profile/profile.h"
#include "support/runtime_process.h"

namespace ostrel::test {

struct StoredRoom {
  std::vector<profile::RoomProfile> profiles;  // oldest first; the newest is chosen at first start
  content::ContentItem item;                   // the one library item, titled "original"
};

// Writes `profile_count` profiles, the library and config.json into `data`.
StoredRoom stock_data_folder(const std::filesystem::path& data, int profile_count);

// The program on `data`, once its API answers and its window loop runs; the API key is read from
// config.json, which the program rewrites with a new key at every start.
struct RunningRoom {
  RuntimeProcess process;
  std::string key;
};
RunningRoom start_room(const std::filesystem::path& data, const std::string& name = "runtime",
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The title of the library item and the id of the active profile, as the API answers them ("" when
// the call fails).
std::string item_title(const RunningRoom& room, const content::ContentItem& item);
std::string active_profile_id(const RunningRoom& room);

// Files whose names mark an unfinished save (".tmp" in them), anywhere in the data folder. With
// `writer_pid`, the saves that running program has under way (".tmp-<pid>-") are left out: the
// heartbeat, say, is written every few seconds through a temporary file of its own.
std::vector<std::filesystem::path> temporary_files(const std::filesystem::path& data,
                                                   std::optional<int> writer_pid = std::nullopt);

}  // namespace ostrel::test
