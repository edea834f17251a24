#include "intuiface/staging.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "intuiface/cloud.h"
#include "intuiface/intuiface_player.h"
#include "platform/env.h"
#include "util/ascii.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::intuiface {

namespace fs = std::filesystem;

namespace {

bool is_ignored_key(std::string_view key) {
  return std::find(std::begin(STAGING_IGNORED_WORDS), std::end(STAGING_IGNORED_WORDS), key) !=
         std::end(STAGING_IGNORED_WORDS);
}

// The id test for a trimmed candidate t whose id key is n.
bool passes_id_test(std::string_view t, const std::string& n) {
  if (t.size() < 6 || n.size() < 6 || is_ignored_key(n)) return false;
  if (std::any_of(t.begin(), t.end(),
                  [](char c) { return util::ascii_is_digit(static_cast<unsigned char>(c)); }))
    return true;
  if (t.size() == 36 && std::count(t.begin(), t.end(), '-') == 4) return true;
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '_';
  };
  return n.size() >= 24 && std::all_of(t.begin(), t.end(), plain);
}

void add_candidate(std::string_view text, LocalExperienceKeys& keys) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.size() < 6) return;
  std::string key = normalize_id(trimmed);
  if (passes_id_test(trimmed, key)) keys.insert(std::move(key));
}

// The candidates of one entry: its name (bytes that are not UTF-8 read as replacement
// characters) and its stem, the name up to its last dot unless that dot starts the name (only
// when it is valid text). The names of the folders above it were taken when those folders were
// listed themselves, so every component of the path below the root counts once per walk.
void add_entry_candidates(std::string_view name, LocalExperienceKeys& keys) {
  const bool valid = util::is_valid_utf8(name);
  if (valid) {
    add_candidate(name, keys);
  } else {
    add_candidate(util::lossy_utf8(name), keys);
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return;  // the stem is the name itself
  const std::string_view stem = name.substr(0, dot);
  if (valid || util::is_valid_utf8(stem)) add_candidate(stem, keys);
}

}  // namespace

std::optional<fs::path> staging_scan_root() {
  if (auto raw = platform::get_env("LOCALAPPDATA")) return fs::path(*raw) / "Intuiface" / "player";
  if (auto local = intuiface::local_app_data_dir()) return *local / "Intuiface" / "player";
  return std::nullopt;
}

bool is_staging_id_candidate(std::string_view candidate) {
  return passes_id_test(candidate, normalize_id(candidate));
}

LocalExperienceKeys scan_local_experiences_under(const fs::path& root) {
  LocalExperienceKeys keys;
  std::vector<fs::path> folders{root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code status_ec;
      // The entry's own attributes (lstat): a link to a folder is listed but never entered.
      const fs::file_status status = entry.symlink_status(status_ec);
      if (!status_ec && status.type() == fs::file_type::directory) folders.push_back(entry.path());
      const std::string& path = entry.path().native();
      add_entry_candidates(
          std::string_view(path).substr(path.find_last_of(fs::path::preferred_separator) + 1), keys);
    }
  }
  return keys;
}

LocalExperienceKeys scan_local_experiences() {
  const auto root = staging_scan_root();
  if (!root) return {};
  return scan_local_experiences_under(*root);
}

bool is_experience_downloaded(std::string_view experience_id, const LocalExperienceKeys& keys) {
  if (keys.empty()) return false;
  return keys.contains(normalize_id(experience_id));
}

}  // namespace ostrel::intuiface
