// The schedule records and files, and which entry applies when, on fixed time zones and an
// injected clock: day and overnight windows, the end minute, dates, the daylight-saving rule for
// yesterday's weekday, and the latest update winning a tie.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "playlist/playlist.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ostrel::playlist {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A local date-time in a zone as the system clock's instant (the earlier one where it repeats).
std::chrono::system_clock::time_point at(const char* zone, int y, unsigned m, unsigned d,
                                         std::chrono::nanoseconds time_of_day) {
  const auto local = date::local_days(date::year(y) / date::month(m) / date::day(d)) + time_of_day;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      date::locate_zone(zone)->to_sys(local, date::choose::earliest));
}

ScheduleEntry entry(std::vector<DayOfWeek> days, std::string start, std::string end) {
  ScheduleEntry e;
  e.id = Uuid::new_v4();
  e.target_id = Uuid::new_v4();
  e.days_of_week = std::move(days);
  e.start_time = std::move(start);
  e.end_time = std::move(end);
  e.created_at = e.updated_at = parse_rfc3339("2025-03-01T08:00:00Z").value();
  return e;
}

bool applies(const ScheduleEntry& e, std::chrono::system_clock::time_point t,
             const char* zone = "Europe/Berlin") {
  return schedule_entry_matches(e, local_clock(t, zone));
}

TEST(ScheduleMatch, WindowsOverMidnightTheEndMinuteAndDates) {
  constexpr auto h = [](int n) { return std::chrono::hours(n); };
  const auto night = entry({DayOfWeek::Mon}, "22:00", "06:00");  // 2025-06-02 is a Monday
  EXPECT_TRUE(applies(night, at("Europe/Berlin", 2025, 6, 2, h(23))));
  EXPECT_TRUE(applies(night, at("Europe/Berlin", 2025, 6, 2, h(22))));
  EXPECT_TRUE(applies(night, at("Europe/Berlin", 2025, 6, 3, h(5) + 59min + 59s + 999ms)));
  EXPECT_FALSE(applies(night, at("Europe/Berlin", 2025, 6, 3, h(6))));
  EXPECT_FALSE(applies(night, at("Europe/Berlin", 2025, 6, 2, h(1))));
  EXPECT_FALSE(applies(night, at("Europe/Berlin", 2025, 6, 3, h(22))));

  const std::vector<DayOfWeek> every_day{DayOfWeek::Mon, DayOfWeek::Tue, DayOfWeek::Wed, DayOfWeek::Thu,
                                         DayOfWeek::Fri, DayOfWeek::Sat, DayOfWeek::Sun};
  const auto never = entry(every_day, "00:00", "00:00");
  const auto all_day = entry(every_day, "00:00", "23:59");
  for (int hour : {0, 6, 12, 23}) EXPECT_FALSE(applies(never, at("UTC", 2025, 6, 4, h(hour)), "UTC"));
  EXPECT_TRUE(applies(all_day, at("UTC", 2025, 6, 4, h(23) + 58min + 59s), "UTC"));
  EXPECT_FALSE(applies(all_day, at("UTC", 2025, 6, 4, h(23) + 59min), "UTC"));
  EXPECT_FALSE(applies(entry(every_day, "9am", "17:00"), at("UTC", 2025, 6, 4, h(12)), "UTC"));

  // Date bounds are inclusive and always today's date, also after midnight.
  auto dated = entry(every_day, "22:00", "02:00");
  dated.end_date = "2025-06-30";
  EXPECT_TRUE(applies(dated, at("UTC", 2025, 6, 30, h(23)), "UTC"));
  EXPECT_FALSE(applies(dated, at("UTC", 2025, 7, 1, h(1)), "UTC"));
  dated.end_date.reset();
  dated.start_date = "2025-07-01";
  EXPECT_FALSE(applies(dated, at("UTC", 2025, 6, 30, h(23)), "UTC"));
  EXPECT_TRUE(applies(dated, at("UTC", 2025, 7, 1, h(1)), "UTC"));
}

// Yesterday at the same clock time is used for the part of a window after midnight; where that
// time falls in a daylight-saving gap or repeat, today's weekday is used instead.
TEST(ScheduleMatch, DaylightSavingChangeInBerlin) {
  const auto sunday_night = entry({DayOfWeek::Sun}, "22:00", "06:00");
  // Clocks went forward on Sunday 2025-03-30 at 02:00: Sunday 02:30 never existed.
  EXPECT_TRUE(applies(sunday_night, at("Europe/Berlin", 2025, 3, 31, 1h + 30min)));
  EXPECT_FALSE(applies(sunday_night, at("Europe/Berlin", 2025, 3, 31, 2h + 30min)));
  EXPECT_TRUE(applies(sunday_night, at("Europe/Berlin", 2025, 3, 31, 3h + 30min)));
  EXPECT_EQ(local_clock(at("Europe/Berlin", 2025, 3, 31, 2h + 30min), "Europe/Berlin").yesterday_weekday, 0u);
  // Clocks went back on Sunday 2025-10-26 at 03:00: Sunday 02:30 happened twice.
  EXPECT_FALSE(applies(sunday_night, at("Europe/Berlin", 2025, 10, 27, 2h + 30min)));
  EXPECT_TRUE(applies(sunday_night, at("Europe/Berlin", 2025, 10, 27, 3h + 30min)));
  const auto clock = local_clock(at("Europe/Berlin", 2025, 10, 27, 3h + 30min), "Europe/Berlin");
  EXPECT_EQ(clock.today, "2025-10-27");
  EXPECT_EQ(clock.today_weekday, 0u);
  EXPECT_EQ(clock.yesterday_weekday, 6u);
  EXPECT_EQ(clock.now_time, 3h + 30min);
}

TEST(ScheduleEvaluate, LatestUpdateWinsAndListOrderBreaksTies) {
  ::setenv("TZ", "UTC", 1);
  const std::vector<DayOfWeek> every_day{DayOfWeek::Mon, DayOfWeek::Tue, DayOfWeek::Wed, DayOfWeek::Thu,
                                         DayOfWeek::Fri, DayOfWeek::Sat, DayOfWeek::Sun};
  auto a = entry(every_day, "08:00", "17:00");
  auto b = entry(every_day, "08:00", "17:00");
  auto later = entry(every_day, "09:00", "10:00");
  const auto noon = at("UTC", 2025, 6, 4, 12h);
  EXPECT_EQ(evaluate_schedule(std::vector{a, b}, noon).entry_id, a.id);
  b.updated_at.unix_seconds += 1;
  EXPECT_EQ(evaluate_schedule(std::vector{a, b}, noon).entry_id, b.id);
  const auto d = evaluate_schedule(std::vector{a, b, later}, at("UTC", 2025, 6, 4, 16h + 59min));
  EXPECT_EQ(d, (ScheduleDecision{ScheduleTargetType::Content, b.target_id, b.id}));
  EXPECT_EQ(evaluate_schedule(std::vector{a, b}, at("UTC", 2025, 6, 4, 17h)).target_type,
            ScheduleTargetType::None);
  ::unsetenv("TZ");
}

TEST(ScheduleFiles, OnlyPersistedEntriesAreWrittenAndBadFilesAreMovedAside) {
  test::TempDir tmp;
  const fs::path entries_file = tmp / "schedules" / "schedules.json";
  const fs::path config_file = tmp / "schedules" / "schedule_config.json";
  auto kept = entry({DayOfWeek::Mon, DayOfWeek::Mon}, "9am", "17:00");
  kept.persist = true;
  kept.start_date = "2025-03-01";
  kept.created_at = parse_rfc3339("2025-03-01T08:00:00.5Z").value();
  const auto memory_only = entry({}, "08:00", "09:00");
  ASSERT_TRUE(save_schedules(std::vector{memory_only}, entries_file).has_value());
  EXPECT_EQ(test::read_text(entries_file), "[]");
  ASSERT_TRUE(save_schedules(std::vector{memory_only, kept}, entries_file).has_value());
  const std::string text = test::read_text(entries_file);
  EXPECT_NE(text.find("\"days_of_week\": [\n      \"mon\",\n      \"mon\"\n    ],"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"start_time\": \"9am\""), std::string::npos);
  EXPECT_NE(text.find("\"end_date\": null"), std::string::npos);
  EXPECT_NE(text.find("\"created_at\": \"2025-03-01T08:00:00.500Z\""), std::string::npos);
  ASSERT_TRUE(save_schedule_config(ScheduleConfig{}, config_file).has_value());
  EXPECT_EQ(
      test::read_text(config_file),
      "{\n  \"default_target_type\": null,\n  \"default_target_id\": null,\n  \"override_timeout_seconds\": "
      "300\n}");
  const auto loaded = load_schedules(entries_file, config_file);
  EXPECT_EQ(loaded.entries, std::vector{kept});
  EXPECT_EQ(loaded.config, ScheduleConfig{});

  // A weekday written "Mon", and a time-out of -1: both files are refused whole and kept aside.
  std::string capital = text;
  capital.replace(capital.find("\"mon\""), 5, "\"Mon\"");
  test::write_text(entries_file, capital);
  test::write_text(config_file, R"({"override_timeout_seconds": -1, "default_target_type": "content"})");
  test::LogCapture capture;
  const auto refused = load_schedules(entries_file, config_file);
  EXPECT_TRUE(refused.entries.empty());
  EXPECT_EQ(refused.config, ScheduleConfig{});
  EXPECT_FALSE(fs::exists(entries_file));
  EXPECT_FALSE(fs::exists(config_file));
  EXPECT_EQ(capture.find("moved aside to", log::Level::Warn).size(), 2u);
}

TEST(ScheduleFields, TimeAndDateForms) {
  for (const char* good : {"00:00", "23:59", "9:05", "7:5"}) EXPECT_TRUE(parse_schedule_time(good)) << good;
  for (const char* bad : {"25:00", "24:00", "12:60", "12", "", "12:00:00", " 12:00", "ab:cd"})
    EXPECT_FALSE(parse_schedule_time(bad)) << bad;
  for (const char* good : {"2025-06-30", "2024-02-29", "2025-6-1"})
    EXPECT_TRUE(valid_schedule_date(good)) << good;
  for (const char* bad : {"2025-02-29", "2025-13-01", "25-06-30", "2025/06/30", "2025-06-30x", ""})
    EXPECT_FALSE(valid_schedule_date(bad)) << bad;
}

}  // namespace
}  // namespace ostrel::playlist
