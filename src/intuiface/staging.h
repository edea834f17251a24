// Which Intuiface experiences the local Player has already downloaded (staged): a walk of the
// Player's data folder that collects the id key of every folder name, file name and file stem
// that looks like an experience id. Only names are read, never file contents; nothing is cached.
// The walk is blocking file-system work: handlers and launch jobs run it off the server thread.
// Called from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ostrel::intuiface {

// Id keys (normalize_id) found under the scan root; may hold keys that are no experience ids,
// only membership is asked of it.
using LocalExperienceKeys = std::unordered_set<std::string>;

// Folder names of the Player that are never experience ids, as id keys.
inline constexpr std::string_view STAGING_IGNORED_WORDS[] = {
    "player", "cached", "players", "download", "intuiface", "downloads", "playerjobs"};

// LOCALAPPDATA (its value used as it is), else this user's local data folder, joined with
// "Intuiface" and "player"; none when neither is known.
std::optional<std::filesystem::path> staging_scan_root();

// Whether a trimmed candidate text is taken as an experience id: at least 6 bytes and 6 id-key
// characters, its key not an ignored word, and a digit, or the 36-byte four-hyphen GUID shape, or a
// key of 24 or more from letters, digits, blanks, hyphens and underscores only.
bool is_staging_id_candidate(std::string_view candidate);

// The keys of every entry below `root`: entries are read without following links (a link is
// listed, never entered); an unreadable folder or entry adds nothing. Blocking.
LocalExperienceKeys scan_local_experiences_under(const std::filesystem::path& root);
// The same under staging_scan_root(); empty without a root. Blocking.
LocalExperienceKeys scan_local_experiences();

// Whether the id's key is among the scanned keys.
bool is_experience_downloaded(std::string_view experience_id, const LocalExperienceKeys& keys);

}  // namespace ostrel::intuiface
