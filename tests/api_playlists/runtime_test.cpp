// The real program under Xvfb: playlists of one-second pictures created and started through the
// API, followed through the status route's current item every 100 ms.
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
    rt = test::RuntimeProcess::start(data);
    EXPECT_TRUE(rt->wait_for_log("Runtime started")) << rt->console();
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
  // up for well over its second.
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
    if (last_since && std::chrono::steady_clock::now() - *last_since > 2s) break;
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

}  // namespace
}  // namespace ostrel
