// The real program under Xvfb: playlists of one-second pictures created and started through the
// API, followed through the status route's current item every 100 ms; schedule entries that apply
// now, a manual override that runs out, and the fallbacks to the default and to black.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/content.h"
#include "playlist/playlist.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Room {
  test::TempDir tmp;
  fs::path data = tmp / "data";
  std::vector<content::ContentItem> pictures;
  std::optional<test::RuntimeProcess> rt;
  std::string key;

  // Without `start_now` the test stores what it needs first and calls start() itself.
  explicit Room(bool start_now = true) {
    fs::create_directories(data / "media");
    test::write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
    const auto room = wizard::three_wall_room_profile();
    EXPECT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room)
                    .has_value());
    for (int n = 0; n < 3; ++n) {
      content::ContentItem item;
      item.id = Uuid::new_v4();
      item.title = fmt::format("picture {}", n);
      item.local_path = (data / "media" / fmt::format("p{}.bmp", n)).string();
      item.width = 64;
      item.height = 32;
      test::write_bmp(item.local_path, 64, 32, {static_cast<std::uint8_t>(80 * n), 120, 40});
      pictures.push_back(item);
    }
    EXPECT_TRUE(content::save_media_library(data, pictures).has_value());
    if (start_now) start();
  }
  void start() {
    rt = test::RuntimeProcess::start(data, {.env = {{"TZ", "UTC"}}});
    EXPECT_TRUE(rt->wait_until_serving()) << rt->console();
    key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];
  }

  test::HttpAnswer call(const std::string& method, const std::string& path,
                        std::optional<std::string> body = std::nullopt) {
    return test::http_call(rt->port(), method, path, key, std::move(body));
  }
  // Creates a playlist of one-second items and gives its id.
  std::string create(const std::string& loop_mode, const std::vector<std::string>& contents) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& c : contents) items.push_back({{"content_id", c}, {"duration_seconds", 1.0}});
    const auto res =
        call("POST", "/api/v1/playlists",
             nlohmann::json{{"name", loop_mode}, {"items", items}, {"loop_mode", loop_mode}}.dump());
    EXPECT_EQ(res.status, 201u) << res.body;
    return nlohmann::json::parse(res.body)["id"];
  }
  std::string current() {
    const auto status = call("GET", "/api/v1/status");
    if (status.status != 200) return "?";
    const auto doc = nlohmann::json::parse(status.body);
    return doc["current_content_id"].is_string() ? doc["current_content_id"].get<std::string>() : "";
  }
};

TEST(PlaylistRuntime, NonePlaylistShowsEachItemInTurnThenEnds) {
  Room room;
  std::vector<std::string> ids;
  for (const auto& p : room.pictures) ids.push_back(p.id.to_string());
  const std::string id = room.create("none", ids);
  ASSERT_EQ(room.call("POST", "/api/v1/playlists/" + id + "/start").status, 204u);

  // Sampled every 100 ms: the distinct items in the order shown, until the last one has been
  // up for well over its second (a loaded machine may hold the loop up for a while).
  std::vector<std::string> shown;
  std::optional<std::chrono::steady_clock::time_point> last_since;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string now = room.current();
    if (!now.empty() && (shown.empty() || shown.back() != now)) {
      shown.push_back(now);
      last_since.reset();
      if (now == ids.back()) last_since = std::chrono::steady_clock::now();
    }
    if (last_since && std::chrono::steady_clock::now() - *last_since > 5s) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(shown, ids) << room.rt->console();
  // The last item stays, and the playlist is no longer playing.
  EXPECT_EQ(room.current(), ids.back());
  const auto stop = room.call("POST", "/api/v1/playlists/" + id + "/stop");
  EXPECT_EQ(stop.status, 409u) << stop.body;
  EXPECT_NE(stop.body.find("NOT_PLAYING"), std::string::npos) << stop.body;
}

TEST(PlaylistRuntime, MissingItemIsSkippedWithAWarningAndLoopsReload) {
  const Uuid missing_id = Uuid::new_v4();
  const std::string missing = missing_id.to_string();
  Room room(false);
  // A hand-edited file: the routes would refuse content the library lacks.
  playlist::Playlist stored;
  stored.id = Uuid::new_v4();
  stored.name = "hand-edited";
  stored.loop_mode = playlist::PlaylistLoopMode::EntirePlaylist;
  stored.items = {{missing_id, 1.0}, {room.pictures[1].id, 1.0}};
  stored.created_at = stored.updated_at = UtcDateTime::now();
  ASSERT_TRUE(playlist::save_playlists(room.data, std::vector<playlist::Playlist>{stored}).has_value());
  room.start();
  const std::string b = room.pictures[1].id.to_string();
  const std::string id = stored.id.to_string();
  ASSERT_EQ(room.call("POST", "/api/v1/playlists/" + id + "/start").status, 204u);
  ASSERT_TRUE(test::wait_until([&] { return room.current() == b; }, 10s)) << room.rt->console();
  const std::string warning = fmt::format("Playlist item {} not found in library, skipping", missing);
  ASSERT_TRUE(room.rt->wait_for_log(warning, 10s)) << room.rt->console();
  // B follows again after the missing item's second: a second load of it.
  const std::string loaded = "Loaded equirect image 64x32";
  const auto loads_at_warning = count_of(room.rt->console(), loaded);
  EXPECT_TRUE(test::wait_until([&] { return count_of(room.rt->console(), loaded) > loads_at_warning; }, 10s))
      << room.rt->console();
  EXPECT_EQ(room.current(), b);
  ASSERT_EQ(room.call("POST", "/api/v1/playlists/" + id + "/stop").status, 204u);

  // One item in `single_item`: shown again each second.
  const std::string single = room.create("single_item", {room.pictures[2].id.to_string()});
  ASSERT_EQ(room.call("POST", "/api/v1/playlists/" + single + "/start").status, 204u);
  ASSERT_TRUE(test::wait_until([&] { return room.current() == room.pictures[2].id.to_string(); }, 10s));
  const auto loads = count_of(room.rt->console(), loaded);
  EXPECT_TRUE(test::wait_until([&] { return count_of(room.rt->console(), loaded) >= loads + 2; }, 10s))
      << room.rt->console();
  EXPECT_EQ(count_of(room.rt->console(), warning) >= 1, true);
}

// Every day, from an hour ago to an hour from now (UTC, the zone the program runs in here).
std::string window_around_now() {
  const auto now = std::chrono::system_clock::now();
  const auto hh_mm = [](std::chrono::system_clock::time_point t) {
    const auto in_day = t.time_since_epoch() % std::chrono::days(1);
    return fmt::format("{:02}:{:02}", std::chrono::duration_cast<std::chrono::hours>(in_day).count(),
                       std::chrono::duration_cast<std::chrono::minutes>(in_day).count() % 60);
  };
  return fmt::format(R"("start_time":"{}","end_time":"{}",)"
                     R"("days_of_week":["mon","tue","wed","thu","fri","sat","sun"])",
                     hh_mm(now - 1h), hh_mm(now + 1h));
}

TEST(ScheduleRuntime, EntryShowsItsTargetOverrideRunsOutAndFallbacksFollow) {
  Room room;
  const std::string p0 = room.pictures[0].id.to_string();
  const std::string p1 = room.pictures[1].id.to_string();
  const std::string p2 = room.pictures[2].id.to_string();
  const auto status = [&] {
    return nlohmann::json::parse(room.call("GET", "/api/v1/schedules/status").body);
  };
  const auto entry_for = [](const std::string& content) {
    return R"({"target_type":"content","target_id":")" + content + "\"," + window_around_now() + "}";
  };
  const auto load = [](const std::string& content) { return R"({"id":")" + content + "\"}"; };
  ASSERT_EQ(room.call("PUT", "/api/v1/schedules/config", R"({"override_timeout_seconds":3})").status, 200u);

  const auto created = room.call("POST", "/api/v1/schedules", entry_for(p0));
  ASSERT_EQ(created.status, 201u) << created.body;
  ASSERT_TRUE(test::wait_until([&] { return room.current() == p0 && status()["state"] == "active"; }))
      << room.rt->console();
  EXPECT_EQ(status()["active_entry_id"], nlohmann::json::parse(created.body)["id"]);

  // An operator's load overrides the schedule for three seconds, then the entry's target returns.
  ASSERT_EQ(room.call("POST", "/api/v1/content/load", load(p1)).status, 200u);
  ASSERT_TRUE(test::wait_until([&] { return status()["state"] == "overridden"; })) << room.rt->console();
  const double first = status()["override_remaining_seconds"].get<double>();
  EXPECT_GT(first, 0.0);
  EXPECT_LE(first, 3.0);
  std::this_thread::sleep_for(300ms);  // the count-down follows the clock
  EXPECT_LT(status()["override_remaining_seconds"].get<double>(), first);
  ASSERT_TRUE(test::wait_until([&] { return status()["state"] == "active" && room.current() == p0; }))
      << room.rt->console();

  // A newer entry naming content the library lacks: the warning, then the default.
  const std::string with_default =
      R"({"default_target_type":"content","default_target_id":")" + p2 + R"(","override_timeout_seconds":3})";
  ASSERT_EQ(room.call("PUT", "/api/v1/schedules/config", with_default).status, 200u);
  const std::string missing = Uuid::new_v4().to_string();
  ASSERT_EQ(room.call("POST", "/api/v1/schedules", entry_for(missing)).status, 201u);
  EXPECT_TRUE(room.rt->wait_for_log(
      fmt::format("Scheduled content {} not found; falling back to default/black", missing)))
      << room.rt->console();
  ASSERT_TRUE(test::wait_until([&] { return room.current() == p2; })) << room.rt->console();

  // Overridden, then nothing applies and no default is set: black and idle once the time is out.
  ASSERT_EQ(room.call("PUT", "/api/v1/schedules/config", R"({"override_timeout_seconds":3})").status, 200u);
  ASSERT_EQ(room.call("POST", "/api/v1/content/load", load(p1)).status, 200u);
  ASSERT_TRUE(test::wait_until([&] { return status()["state"] == "overridden"; })) << room.rt->console();
  const auto listed = nlohmann::json::parse(room.call("GET", "/api/v1/schedules").body);
  for (const auto& e : listed["entries"])
    ASSERT_EQ(room.call("DELETE", "/api/v1/schedules/" + e["id"].get<std::string>()).status, 204u);
  ASSERT_TRUE(test::wait_until([&] { return status()["state"] == "idle" && room.current().empty(); }))
      << room.rt->console();
  const auto resume = room.call("POST", "/api/v1/schedules/resume");
  EXPECT_EQ(resume.status, 409u);
  EXPECT_NE(resume.body.find("No schedule active"), std::string::npos) << resume.body;
}

TEST(ScheduleRuntime, MemoryOnlyEntryIsGoneAfterARestart) {
  Room room;
  const auto created = room.call("POST", "/api/v1/schedules",
                                 R"({"target_type":"playlist","target_id":")" + Uuid::new_v4().to_string() +
                                     R"(","start_time":"08:00","end_time":"09:00","days_of_week":[]})");
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_NE(room.call("GET", "/api/v1/schedules")
                .body.find(nlohmann::json::parse(created.body)["id"].get<std::string>()),
            std::string::npos);
  EXPECT_EQ(test::read_text(room.data / "schedules" / "schedules.json"), "[]");
  room.rt->terminate();
  ASSERT_EQ(room.rt->wait_exit(), 0);
  room.start();
  EXPECT_EQ(room.call("GET", "/api/v1/schedules").body, R"({"entries":[]})");
}

}  // namespace
}  // namespace ostrel
