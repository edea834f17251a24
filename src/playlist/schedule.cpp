// Sections: the record descriptions; JSON and the files; the local clock and the matching rule.
#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <date/tz.h>

#include "json/codecs.h"
#include "json/json.h"
#include "platform/fs.h"
#include "playlist/playlist.h"
#include "playlist/playlist_json.h"
#include "util/log.h"

namespace ostrel::json {

using playlist::DayOfWeek;
using playlist::ScheduleConfig;
using playlist::ScheduleEntry;
using playlist::ScheduleTargetType;

const Enum<ScheduleTargetType>& Describe<ScheduleTargetType>::enumeration() {
  static const auto e = make_enum<ScheduleTargetType>(
      "ScheduleTargetType",
      {{"content", ScheduleTargetType::Content}, {"playlist", ScheduleTargetType::Playlist}});
  return e;
}

const Enum<DayOfWeek>& Describe<DayOfWeek>::enumeration() {
  static const auto e = make_enum<DayOfWeek>("DayOfWeek", {{"mon", DayOfWeek::Mon},
                                                           {"tue", DayOfWeek::Tue},
                                                           {"wed", DayOfWeek::Wed},
                                                           {"thu", DayOfWeek::Thu},
                                                           {"fri", DayOfWeek::Fri},
                                                           {"sat", DayOfWeek::Sat},
                                                           {"sun", DayOfWeek::Sun}});
  return e;
}

const Record<ScheduleEntry>& Describe<ScheduleEntry>::record() {
  static const auto r = make_record<ScheduleEntry>(
      "ScheduleEntry", {
                           field<&ScheduleEntry::id>("id"),
                           field<&ScheduleEntry::target_type>("target_type"),
                           field<&ScheduleEntry::target_id>("target_id"),
                           field<&ScheduleEntry::days_of_week>("days_of_week"),
                           field<&ScheduleEntry::start_time>("start_time"),
                           field<&ScheduleEntry::end_time>("end_time"),
                           field<&ScheduleEntry::start_date>("start_date", defaulted),
                           field<&ScheduleEntry::end_date>("end_date", defaulted),
                           field<&ScheduleEntry::persist>("persist", defaulted),
                           field<&ScheduleEntry::created_at>("created_at"),
                           field<&ScheduleEntry::updated_at>("updated_at"),
                       });
  return r;
}

const Record<ScheduleConfig>& Describe<ScheduleConfig>::record() {
  static const auto r = make_record<ScheduleConfig>(
      "ScheduleConfig",
      {
          field<&ScheduleConfig::default_target_type>("default_target_type", defaulted),
          field<&ScheduleConfig::default_target_id>("default_target_id", defaulted),
          field<&ScheduleConfig::override_timeout_seconds>("override_timeout_seconds", defaulted),
      });
  return r;
}

}  // namespace ostrel::json

namespace ostrel::playlist {

namespace {

constexpr std::string_view kScheduleFileTarget = "ostrel_runtime::schedules";

// Reads one of the two files; a file that is there but does not read is moved aside with a WARN.
template <class T>
std::optional<T> load_file(const std::filesystem::path& path, std::string_view what) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  std::string why;
  if (auto text = platform::read_file(path); !text) {
    why = text.error();
  } else if (auto r = json::from_str<T>(*text); !r) {
    why = r.error().to_string();
  } else {
    return std::move(*r);
  }
  if (auto moved = platform::move_aside_corrupt(path); moved) {
    log::warn(kScheduleFileTarget, "{} {} is unreadable ({}); moved aside to {}; starting with {}",
              "Schedule file", path.string(), why, moved->string(), what);
  } else {
    log::warn(kScheduleFileTarget,
              "{} {} is unreadable ({}); it could not be moved aside ({}); starting with {}", "Schedule file",
              path.string(), why, moved.error(), what);
  }
  return std::nullopt;
}

expected<void, std::string> write_whole(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  }
  return platform::write_file_atomic(path, text);
}

}  // namespace

// ---- JSON and the files -------------------------------------------------------------------------

std::string_view schedule_target_type_name(ScheduleTargetType type) {
  switch (type) {
    case ScheduleTargetType::Content:
      return "content";
    case ScheduleTargetType::Playlist:
      return "playlist";
    case ScheduleTargetType::None:
      return "none";
  }
  return "none";
}

std::string schedule_entry_to_json(const ScheduleEntry& entry) {
  return json::compact_text(json::to_text(entry));
}

std::string schedule_entries_to_json(std::span<const ScheduleEntry> entries) {
  return json::compact_text(json::to_text(std::vector<ScheduleEntry>(entries.begin(), entries.end())));
}

std::string persisted_schedules_to_text(std::span<const ScheduleEntry> entries) {
  std::vector<ScheduleEntry> kept;
  for (const auto& e : entries)
    if (e.persist) kept.push_back(e);
  return json::to_text(kept);
}

std::string schedule_config_to_json(const ScheduleConfig& config) {
  return json::compact_text(json::to_text(config));
}

std::string schedule_config_to_text(const ScheduleConfig& config) { return json::to_text(config); }

expected<std::vector<ScheduleEntry>, std::string> schedule_entries_from_text(std::string_view text) {
  auto r = json::from_str<std::vector<ScheduleEntry>>(text);
  if (!r) return unexpected(r.error().to_string());
  return std::move(*r);
}

expected<void, std::string> save_schedules(std::span<const ScheduleEntry> entries,
                                           const std::filesystem::path& schedules_file) {
  return write_whole(schedules_file, persisted_schedules_to_text(entries));
}

expected<void, std::string> save_schedule_config(const ScheduleConfig& config,
                                                 const std::filesystem::path& schedule_config_file) {
  return write_whole(schedule_config_file, schedule_config_to_text(config));
}

ScheduleRuntime load_schedules(const std::filesystem::path& schedules_file,
                               const std::filesystem::path& schedule_config_file) {
  ScheduleRuntime out;
  if (auto entries = load_file<std::vector<ScheduleEntry>>(schedules_file, "no schedule entries"))
    out.entries = std::move(*entries);
  if (auto config = load_file<ScheduleConfig>(schedule_config_file, "the default schedule configuration"))
    out.config = std::move(*config);
  return out;
}

// ---- The local clock and the matching rule ------------------------------------------------------

std::optional<std::chrono::nanoseconds> parse_schedule_time(std::string_view text) {
  // "%H:%M": one or two digits each, hours 0-23, minutes 0-59.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits, int max) -> std::optional<int> {
    if (digits.empty() || digits.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
  };
  const auto h = number(text.substr(0, colon), 23);
  const auto m = number(text.substr(colon + 1), 59);
  if (!h || !m) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m);
}

bool valid_schedule_date(std::string_view text) {
  // "%Y-%m-%d": four year digits, one or two for month and day, a real calendar date.
  const auto first = text.find('-');
  const auto second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (first != 4 || second == std::string_view::npos) return false;
  const auto number = [](std::string_view digits, std::size_t most) -> std::optional<unsigned> {
    if (digits.empty() || digits.size() > most) return std::nullopt;
    unsigned v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
  };
  const auto y = number(text.substr(0, 4), 4);
  const auto m = number(text.substr(5, second - 5), 2);
  const auto d = number(text.substr(second + 1), 2);
  if (!y || !m || !d) return false;
  return date::year_month_day(date::year(static_cast<int>(*y)), date::month(*m), date::day(*d)).ok();
}

bool schedule_entry_matches(const ScheduleEntry& entry, const LocalClock& clock) {
  if (entry.start_date && clock.today < *entry.start_date) return false;
  if (entry.end_date && clock.today > *entry.end_date) return false;
  const auto start = parse_schedule_time(entry.start_time);
  const auto end = parse_schedule_time(entry.end_time);
  if (!start || !end) return false;
  const auto has = [&](unsigned day) {
    return std::any_of(entry.days_of_week.begin(), entry.days_of_week.end(),
                       [&](DayOfWeek d) { return static_cast<unsigned>(d) == day; });
  };
  const bool today_in = has(clock.today_weekday);
  const bool yesterday_in = has(clock.yesterday_weekday);
  if (*end >= *start) return today_in && *start <= clock.now_time && clock.now_time < *end;
  return (today_in && clock.now_time >= *start) || (yesterday_in && clock.now_time < *end);
}

LocalClock local_clock(std::chrono::system_clock::time_point now, std::string_view zone_name) {
  const date::time_zone* zone = nullptr;
  try {
    if (zone_name.empty()) {
      const char* tz = std::getenv("TZ");
      std::string_view name = tz != nullptr ? std::string_view(tz) : std::string_view();
      if (name.starts_with(':')) name.remove_prefix(1);
      zone = name.empty() ? date::current_zone() : date::locate_zone(name);
    } else {
      zone = date::locate_zone(zone_name);
    }
  } catch (const std::exception&) {
    zone = nullptr;  // an unknown zone: the clock reads UTC
  }
  using namespace std::chrono;
  const auto sys = time_point_cast<nanoseconds>(now);
  const date::local_time<nanoseconds> local =
      zone != nullptr ? zone->to_local(sys) : date::local_time<nanoseconds>(sys.time_since_epoch());
  const auto day = date::floor<date::days>(local);
  LocalClock out;
  out.today = date::format("%Y-%m-%d", date::year_month_day(day));
  out.today_weekday = (date::weekday(day).c_encoding() + 6) % 7;  // Monday 0
  out.now_time = local - day;
  // Yesterday at this clock time; a time the zone skips or repeats there counts as today.
  out.yesterday_weekday = out.today_weekday;
  const auto yesterday = local - date::days(1);
  if (zone == nullptr || zone->get_info(yesterday).result == date::local_info::unique)
    out.yesterday_weekday = (out.today_weekday + 6) % 7;
  return out;
}

ScheduleDecision evaluate_schedule(std::span<const ScheduleEntry> entries,
                                   std::chrono::system_clock::time_point now) {
  const LocalClock clock = local_clock(now, {});
  std::vector<const ScheduleEntry*> applying;
  for (const auto& e : entries)
    if (schedule_entry_matches(e, clock)) applying.push_back(&e);
  if (applying.empty()) return {};
  std::stable_sort(applying.begin(), applying.end(), [](const ScheduleEntry* a, const ScheduleEntry* b) {
    return a->updated_at > b->updated_at;
  });
  return ScheduleDecision{applying.front()->target_type, applying.front()->target_id, applying.front()->id};
}

}  // namespace ostrel::playlist
