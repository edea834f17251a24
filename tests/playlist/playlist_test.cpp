// The playlist records, their file and the advance rule, on an injected clock: the JSON forms and
// what start-up does with a file it cannot read; which item each tick shows for each loop mode,
// missing content passed over with a warning, and a held-back schedule decision handed out once
// the current item's time is up.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "playlist/playlist.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ostrel::playlist {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Uuid id_of(int n) {
  return Uuid::parse("00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') +
                     std::to_string(n))
      .value();
}

Playlist sample(PlaylistLoopMode mode = PlaylistLoopMode::None) {
  Playlist p;
  p.id = id_of(900);
  p.name = "Lobby";
  p.items = {{id_of(1), 10.0, PlaylistTransition::Cut},
             {id_of(2), std::nullopt, PlaylistTransition::Crossfade}};
  p.loop_mode = mode;
  p.created_at = parse_rfc3339("2025-06-01T08:00:00.1234567Z").value();
  p.updated_at = parse_rfc3339("2025-06-01T10:00:00+02:00").value();
  return p;
}

TEST(PlaylistJson, WritesEveryKeyInOrderAndReadsTheForgivingForms) {
  const Playlist p = sample();
  EXPECT_EQ(
      playlist_to_json(p),
      R"({"id":"00000000-0000-4000-8000-000000000900","name":"Lobby","items":[)"
      R"({"content_id":"00000000-0000-4000-8000-000000000001","duration_seconds":10.0,"transition":"cut"},)"
      R"({"content_id":"00000000-0000-4000-8000-000000000002","duration_seconds":null,)"
      R"("transition":"crossfade"}],"loop_mode":"none","created_at":"2025-06-01T08:00:00.123456700Z",)"
      R"("updated_at":"2025-06-01T08:00:00Z"})");
  const std::vector<Playlist> list{p};
  EXPECT_EQ(playlists_from_text(playlists_to_text(list)).value(), list);
  EXPECT_EQ(playlists_to_text({}), "[]");

  // Items without transition and duration, an unknown key, a loop mode left out, a braced id.
  const auto read = playlists_from_text(R"([{"id":"{00000000-0000-4000-8000-000000000900}","name":"",
      "items":[{"content_id":"00000000000040008000000000000001","extra":1}],"future":true,
      "created_at":"2025-06-01T08:00:00.12Z","updated_at":"2025-06-01T08:00:00Z"}])");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)[0].items[0].transition, PlaylistTransition::Cut);
  EXPECT_FALSE((*read)[0].items[0].duration_seconds.has_value());
  EXPECT_EQ((*read)[0].loop_mode, PlaylistLoopMode::None);
  EXPECT_NE(playlist_to_json((*read)[0]).find(R"("created_at":"2025-06-01T08:00:00.120Z")"),
            std::string::npos);

  struct Bad {
    const char* text;
    const char* why;
  };
  for (const Bad& bad : {
           Bad{R"([{"id":"00000000-0000-4000-8000-000000000900","name":"","items":[],
               "updated_at":"2025-06-01T08:00:00Z"}])",
               "missing field `created_at`"},
           Bad{R"([{"id":"00000000-0000-4000-8000-000000000900","name":"","items":[],"loop_mode":"None",
               "created_at":"2025-06-01T08:00:00Z","updated_at":"2025-06-01T08:00:00Z"}])",
               "unknown variant `None`"},
           Bad{R"([{"id":"00000000-0000-4000-8000-000000000900","name":"","name":"b","items":[],
               "created_at":"2025-06-01T08:00:00Z","updated_at":"2025-06-01T08:00:00Z"}])",
               "duplicate field `name`"},
           Bad{"[] x", "trailing characters"},
       }) {
    const auto r = playlists_from_text(bad.text);
    ASSERT_FALSE(r.has_value()) << bad.text;
    EXPECT_NE(r.error().find(bad.why), std::string::npos) << r.error();
  }
}

TEST(PlaylistFile, EmptyListIsTwoCharactersAndAnUnreadableFileIsMovedAside) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  EXPECT_TRUE(load_playlists(data).empty());  // no file: silently empty

  ASSERT_TRUE(save_playlists(data, std::vector<Playlist>{sample()}).has_value());
  EXPECT_EQ(load_playlists(data), std::vector<Playlist>{sample()});
  ASSERT_TRUE(save_playlists(data, {}).has_value());
  EXPECT_EQ(test::read_text(data / "playlists.json"), "[]");

  // A save cut short: the start-up finds no playlists, warns, and keeps the text for its owner.
  const std::string whole = playlists_to_text(std::vector<Playlist>{sample()});
  test::write_text(data / "playlists.json", whole.substr(0, whole.size() / 2));
  test::LogCapture capture;
  EXPECT_TRUE(load_playlists(data).empty());
  EXPECT_FALSE(fs::exists(data / "playlists.json"));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("playlists.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text(aside[0]), whole.substr(0, whole.size() / 2));
  EXPECT_EQ(capture.find("moved aside to", log::Level::Warn).size(), 1u);
}

// ---- The advance rule -----------------------------------------------------------------------------

content::ContentItem picture(int n) {
  content::ContentItem c;
  c.id = id_of(n);
  c.title = "picture " + std::to_string(n);
  return c;
}

struct Advance : ::testing::Test {
  TickClock::time_point t0 = TickClock::now();
  std::vector<Playlist> playlists;
  std::vector<content::ContentItem> library{picture(1), picture(2), picture(3)};
  std::optional<ActivePlaylist> active;
  std::optional<ScheduleTarget> pending;

  void play(PlaylistLoopMode mode, std::vector<PlaylistItem> items) {
    Playlist p = sample(mode);
    p.items = std::move(items);
    playlists = {p};
    active = start_playlist(playlists, p.id, t0);
    ASSERT_TRUE(active.has_value());
  }
  // One tick at t0 + offset: the item it shows, if any. With `loaded` the picture it moved to
  // counts as loaded at once, as the loop's picture load reports it.
  std::optional<int> tick(std::chrono::milliseconds offset, bool loaded = true) {
    const auto out = advance_active_playlist(active, pending, playlists, library, t0 + offset);
    if (loaded && active) active->awaiting_picture = false;
    if (!out.content_id) return std::nullopt;
    for (int n = 0; n < 1000; ++n)
      if (id_of(n) == *out.content_id) return n;
    return -1;
  }
};

std::vector<PlaylistItem> seconds_each(std::vector<int> contents, double seconds) {
  std::vector<PlaylistItem> out;
  for (int c : contents) out.push_back({id_of(c), seconds, PlaylistTransition::Cut});
  return out;
}

TEST_F(Advance, LoopModesOverThreeItems) {
  struct Case {
    PlaylistLoopMode mode;
    std::vector<std::optional<int>> shown_at_each_second;  // ticks at 1 s, 2 s, 3 s, 4 s
  };
  for (const Case& c : {
           Case{PlaylistLoopMode::None, {2, 3, std::nullopt, std::nullopt}},
           Case{PlaylistLoopMode::EntirePlaylist, {2, 3, 1, 2}},
           Case{PlaylistLoopMode::SingleItem, {1, 1, 1, 1}},
       }) {
    play(c.mode, seconds_each({1, 2, 3}, 1.0));
    EXPECT_EQ(tick(999ms), std::nullopt);  // not yet
    for (std::size_t i = 0; i < c.shown_at_each_second.size(); ++i)
      EXPECT_EQ(tick(std::chrono::milliseconds(1000 * (i + 1))), c.shown_at_each_second[i])
          << loop_mode_name(c.mode) << " at " << i + 1 << " s";
  }
  // The `none` playlist stopped at its end, with the last item kept, and the next tick removes it.
  play(PlaylistLoopMode::None, seconds_each({1, 2, 3}, 1.0));
  tick(1000ms);
  tick(2000ms);
  tick(3000ms);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(active->running);
  EXPECT_EQ(active->current_index, 2u);
  tick(3100ms);
  EXPECT_FALSE(active.has_value());
}

// However short the durations, a picture still loading holds the playlist: at most one switch
// per picture load, never one per tick.
TEST_F(Advance, APictureStillLoadingHoldsThePlaylist) {
  play(PlaylistLoopMode::EntirePlaylist, seconds_each({1, 2, 3}, 1e-9));
  EXPECT_EQ(tick(1000ms, false), 2);
  EXPECT_TRUE(active->awaiting_picture);
  for (int t = 11; t < 50; ++t) EXPECT_EQ(tick(std::chrono::milliseconds(100 * t), false), std::nullopt);
  EXPECT_EQ(active->current_index, 1u);
  active->awaiting_picture = false;  // the load ended
  EXPECT_EQ(tick(5000ms, false), 3);
  // A video is not waited for: the video worker starts it.
  library[0].type = content::ContentType::Video360;
  play(PlaylistLoopMode::EntirePlaylist, seconds_each({2, 1}, 1.0));
  EXPECT_EQ(tick(1000ms, false), 1);
  EXPECT_FALSE(active->awaiting_picture);
}

// Durations just above zero (or zero, in a file written by hand) switch at most once a second,
// even when every picture loads at once: never at every tick. Longer ones are kept exactly.
TEST_F(Advance, ShortDurationsSwitchAtMostOnceASecond) {
  for (const double seconds : {1e-9, 0.0, 0.1, 0.5}) {
    play(PlaylistLoopMode::EntirePlaylist, seconds_each({1, 2}, seconds));
    int switches = 0;
    for (int t = 1; t <= 100; ++t)
      if (tick(std::chrono::milliseconds(100 * t))) ++switches;
    EXPECT_EQ(switches, 10) << seconds;
  }
  play(PlaylistLoopMode::EntirePlaylist, seconds_each({1, 2}, 1.5));
  EXPECT_EQ(tick(1400ms), std::nullopt);
  EXPECT_EQ(tick(1500ms), 2);
}

TEST_F(Advance, ItemWithoutDurationIsNeverLeftAndStartInTheFutureCountsAsZero) {
  play(PlaylistLoopMode::EntirePlaylist,
       {{id_of(1), std::nullopt, PlaylistTransition::Cut}, {id_of(2), 1.0}});
  EXPECT_EQ(tick(3600s), std::nullopt);
  EXPECT_EQ(active->current_index, 0u);

  play(PlaylistLoopMode::EntirePlaylist, seconds_each({1, 2}, 0.5));
  active->item_started_at = t0 + 10s;
  EXPECT_EQ(tick(0ms), std::nullopt);
}

TEST_F(Advance, MissingContentIsPassedOverWithAWarningAndItsTimeStillCounts) {
  test::LogCapture capture;
  play(PlaylistLoopMode::EntirePlaylist, seconds_each({1, 77, 2}, 1.0));
  EXPECT_EQ(tick(1000ms), std::nullopt);  // item 77 reached: nothing loaded
  const auto warned = capture.find(
      "Playlist item 00000000-0000-4000-8000-000000000077 not found in library, skipping", log::Level::Warn);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "Playlist item 00000000-0000-4000-8000-000000000077 not found in library, skipping");
  EXPECT_EQ(tick(1500ms), std::nullopt);
  EXPECT_EQ(tick(2000ms), 2);  // after the missing item's own second

  // Zero-length items that are all missing are passed one a second, not all in one tick.
  test::LogCapture bounded;
  play(PlaylistLoopMode::EntirePlaylist, seconds_each({81, 82, 83}, 0.0));
  EXPECT_EQ(tick(0ms), std::nullopt);
  EXPECT_EQ(tick(1000ms), std::nullopt);
  EXPECT_EQ(tick(1900ms), std::nullopt);
  EXPECT_EQ(bounded.containing("not found in library, skipping").size(), 1u);
  EXPECT_EQ(tick(2000ms), std::nullopt);
  EXPECT_EQ(bounded.containing("not found in library, skipping").size(), 2u);
}

TEST_F(Advance, HeldBackDecisionWaitsForTheCurrentItemThenReplacesTheNext) {
  play(PlaylistLoopMode::EntirePlaylist, seconds_each({1, 2}, 30.0));
  const ScheduleTarget next{ScheduleTargetType::Content, id_of(3)};
  pending = next;
  EXPECT_EQ(advance_active_playlist(active, pending, playlists, library, t0 + 10s).decision, std::nullopt);
  ASSERT_TRUE(active.has_value());
  const auto out = advance_active_playlist(active, pending, playlists, library, t0 + 30s);
  EXPECT_EQ(out.decision, next);
  EXPECT_EQ(out.content_id, std::nullopt);
  EXPECT_FALSE(active.has_value());
  EXPECT_FALSE(pending.has_value());

  // A playlist deleted meanwhile hands the decision out at once.
  play(PlaylistLoopMode::EntirePlaylist, seconds_each({1, 2}, 30.0));
  pending = next;
  playlists.clear();
  EXPECT_EQ(advance_active_playlist(active, pending, playlists, library, t0).decision, next);
  EXPECT_FALSE(active.has_value());
}

TEST(PlaylistStart, EmptyOrUnknownPlaylistStartsNothing) {
  Playlist empty = sample();
  empty.items.clear();
  const std::vector<Playlist> list{empty};
  EXPECT_FALSE(start_playlist(list, empty.id, TickClock::now()).has_value());
  EXPECT_FALSE(start_playlist(list, id_of(5), TickClock::now()).has_value());
}

}  // namespace
}  // namespace ostrel::playlist
