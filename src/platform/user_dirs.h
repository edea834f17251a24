// Per-user folders: the roaming application-data folder, a private runtime folder for locks,
// and the private temporary folder "ostrel" with its age-based cleanup.
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

// The user's roaming application-data folder ($XDG_DATA_HOME when absolute, else
// ~/.local/share); nullopt when neither is known.
std::optional<std::filesystem::path> roaming_app_data_dir();

// Creates `dir` (one level) owner-only, or checks an existing one: it must be a real folder
// (not a link), owned by this user, and not open to others (a wider mode of our own folder is
// narrowed to 0700). The error says which check failed.
[[nodiscard]] expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

// A private folder of this user for the single-instance lock: $XDG_RUNTIME_DIR when usable,
// else "ostrel-run-<uid>" in the system's temporary folder (made private).
[[nodiscard]] expected<std::filesystem::path, std::string> user_runtime_dir();

// The process-wide temporary folder: "ostrel-<uid>" in the system's temporary folder, so that
// users never share it. Not created here.
std::filesystem::path user_temp_dir();

// Deletes as a file every entry of `dir` whose own last-write time is older than `max_age`,
// without following links (a link is removed itself; folders are left alone). Works only
// when `dir` is a real folder owned by this user; every failure is ignored.
void remove_entries_older_than(const std::filesystem::path& dir, std::chrono::seconds max_age);

}  // namespace ostrel::platform
