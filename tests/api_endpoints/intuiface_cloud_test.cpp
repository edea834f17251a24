// The Intuiface cloud routes against a loopback fake of the cloud over https: the settings
// summary, the key and the Player id stored and saved, the scoped Player queries with their
// fallbacks, and the key kept out of every log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "api/intuiface/intuiface_cloud_routes.h"
#include "fakes/intuiface_cloud.h"
#include "intuiface/cloud.h"
#include "support/api_handler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/utf8.h"

namespace ostrel::api {
namespace {

using nlohmann::json;
using namespace intuiface;
namespace fs = std::filesystem;

// ---- The routes, against the fake cloud ----------------------------------------------------------

class IntuifaceCloudRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    f.state.with_write([&](runtime::SharedState& s) {
      s.paths.config_file = dir.path() / "config.json";
      s.config.intuiface_api_base_url = cloud.base_url();
      s.config.test_ca_file = cloud.ca_file();
      s.config.test_resolve_overrides = cloud.resolve_overrides();
    });
    f.context.http = std::make_shared<const util::HttpClient>(
        util::with_test_network({}, cloud.ca_file(), cloud.resolve_overrides()));
  }
  void set_key(std::optional<std::string> key, std::optional<std::string> player = std::nullopt) {
    f.state.with_write([&](runtime::SharedState& s) {
      s.config.intuiface_api_key = std::move(key);
      s.config.intuiface_player_id = std::move(player);
    });
  }
  json config_answer() {
    const auto r = f.call(get_intuiface_cloud_config, "GET", "/api/v1/intuiface/cloud/config");
    EXPECT_EQ(r.status, 200u);
    return json::parse(r.body);
  }
  std::string saved_file() {
    std::ifstream in(dir.path() / "config.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir dir;
  test::IntuifaceCloudFake cloud;
  test::ApiFixture f;
};

TEST_F(IntuifaceCloudRoutes, TheKeyIsStoredTrimmedAndSentOnlyInItsHeader) {
  const auto first = f.call(get_intuiface_cloud_config, "GET", "/api/v1/intuiface/cloud/config");
  EXPECT_EQ(
      first.body,
      R"({"has_api_key":false,"has_player_id":false,"selected_player_id":"3731cdf8-8c8e-49df-b447-9411aecfd01b"})");
  set_key("   ");
  EXPECT_FALSE(config_answer()["has_api_key"].get<bool>());

  const auto blank =
      f.call(post_intuiface_cloud_api_key, "POST", "/api/v1/intuiface/cloud/api-key", R"({"api_key":" "})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(json::parse(blank.body)["error"]["message"], "API key is required");
  EXPECT_EQ(f.call(post_intuiface_cloud_api_key, "POST", "/api/v1/intuiface/cloud/api-key", R"({"key":"k"})")
                .status,
            422u);

  test::LogCapture logs;
  const std::string secret = "sEcReT-k3y";
  const auto stored = f.call(post_intuiface_cloud_api_key, "POST", "/api/v1/intuiface/cloud/api-key",
                             R"({"api_key":"  )" + secret + R"(  "})");
  EXPECT_EQ(stored.status, 204u);
  EXPECT_NE(saved_file().find("\"intuiface_api_key\": \"" + secret + "\""), std::string::npos);
  EXPECT_TRUE(config_answer()["has_api_key"].get<bool>());

  cloud.script("/players", {{200, R"([{"id":"3731CDF8-8c8e-49df-b447-9411aecfd01b","status":"online"}])"}});
  const auto players = f.call(get_intuiface_cloud_players, "GET", "/api/v1/intuiface/cloud/players");
  EXPECT_EQ(players.status, 200u) << players.body;
  const auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-api-key"), secret);
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].raw_query.find(secret), std::string::npos);
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
  const auto query_lines = logs.containing("params=");
  ASSERT_FALSE(query_lines.empty());
  for (const auto& line : query_lines) EXPECT_TRUE(line.ends_with("(api key redacted)")) << line;
  EXPECT_EQ(players.body.find(secret), std::string::npos);

  // Forgetting the key keeps the selection; the Players then need a key again.
  set_key(secret, "p-9");
  EXPECT_EQ(f.call(delete_intuiface_cloud_api_key, "DELETE", "/api/v1/intuiface/cloud/api-key").status, 204u);
  EXPECT_EQ(config_answer(),
            (json{{"has_api_key", false}, {"has_player_id", true}, {"selected_player_id", "p-9"}}));
  const auto keyless = f.call(get_intuiface_cloud_players, "GET", "/api/v1/intuiface/cloud/players");
  EXPECT_EQ(keyless.status, 400u);
  EXPECT_EQ(json::parse(keyless.body)["error"]["message"], "Intuiface API key is not configured");
}

TEST_F(IntuifaceCloudRoutes, PlayersFallBackThroughTheScopedQueries) {
  set_key("k", "PLAYER-ONE");
  cloud.script("/players",
               {{500, "down"}, {200, R"({"data":[{"id":"other","status":"online"}]})"}, {502, "gone"}});
  const auto r = f.call(get_intuiface_cloud_players, "GET", "/api/v1/intuiface/cloud/players");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(
      r.body,
      R"({"has_api_key":true,"selected_player_id":"PLAYER-ONE","player_active":false,"active_player_id":null,)"
      R"("players":[{"id":"other","name":"other","active":true,"status":"online","raw":{"id":"other","status":"online"}}]})");
  const auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 3u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].query, (Pairs{{"playerID", "PLAYER-ONE"}, {"status", "all"}}));
  EXPECT_EQ(seen[1].query, (Pairs{{"playerID", "PLAYER-ONE"}}));
  EXPECT_EQ(seen[2].query, (Pairs{{"playerID", "PLAYER-ONE"},
                                  {"deviceName", intuiface_device_name()},
                                  {"playerTags", ""},
                                  {"platforms", "windows"},
                                  {"status", "all"}}));
  EXPECT_NE(seen[2].raw_query.find("&playerTags=&"), std::string::npos);

  // Every attempt failing: the last error. A match stops the attempts at once, and an upper-case
  // selection matches the cloud's lower-case id.
  cloud.script("/players", {{500, "down"}, {503, "busy"}, {401, R"({"message":"bad key"})"}});
  const auto failed = f.call(get_intuiface_cloud_players, "GET", "/api/v1/intuiface/cloud/players");
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(json::parse(failed.body)["error"]["message"],
            R"(Intuiface API returned HTTP 401 Unauthorized: {"message":"bad key"})");
  cloud.script("/players", {{200, R"([{"id":"player-one","online":true,"name":"Lobby"}])"}});
  const auto before = cloud.requests().size();
  const auto matched =
      json::parse(f.call(get_intuiface_cloud_players, "GET", "/api/v1/intuiface/cloud/players").body);
  EXPECT_EQ(cloud.requests().size(), before + 1);
  EXPECT_TRUE(matched["player_active"].get<bool>());
  EXPECT_EQ(matched["active_player_id"], "player-one");
}

TEST_F(IntuifaceCloudRoutes, PlayerIdsAreCheckedStoredAndForgotten) {
  const auto all_words = f.call(post_intuiface_cloud_player_id, "POST", "/api/v1/intuiface/cloud/player-id",
                                R"({"player_id":" ALL "})");
  EXPECT_EQ(all_words.status, 400u);
  EXPECT_EQ(json::parse(all_words.body)["error"]["message"],
            "Intuiface commands must target one selected Player, never all Players");
  const auto blank = f.call(post_intuiface_cloud_player_id, "POST", "/api/v1/intuiface/cloud/player-id",
                            R"({"player_id":""})");
  EXPECT_EQ(blank.status, 400u);
  EXPECT_EQ(json::parse(blank.body)["error"]["message"], "player_id is required");

  EXPECT_EQ(f.call(post_intuiface_cloud_player_id, "POST", "/api/v1/intuiface/cloud/player-id",
                   R"({"player_id":"3731cdf8-8c8e-49df-b447-9411aecfd01b"})")
                .status,
            204u);
  EXPECT_TRUE(config_answer()["has_player_id"].get<bool>());
  EXPECT_EQ(f.call(post_intuiface_cloud_player_id, "POST", "/api/v1/intuiface/cloud/player-id",
                   R"({"player_id":"  Room-A  "})")
                .status,
            204u);
  EXPECT_EQ(config_answer()["selected_player_id"], "Room-A");
  EXPECT_NE(saved_file().find("\"intuiface_player_id\": \"Room-A\""), std::string::npos);

  EXPECT_EQ(f.call(delete_intuiface_cloud_player_id, "DELETE", "/api/v1/intuiface/cloud/player-id").status,
            204u);
  EXPECT_EQ(f.call(delete_intuiface_cloud_player_id, "DELETE", "/api/v1/intuiface/cloud/player-id").status,
            204u);
  EXPECT_NE(saved_file().find("\"intuiface_player_id\": null"), std::string::npos);
  EXPECT_EQ(config_answer()["selected_player_id"], std::string(ALL_PLAYERS_ID));
}

TEST_F(IntuifaceCloudRoutes, AFailedSaveIsAnsweredAndTheChangeStaysInMemory) {
  fs::create_directories(dir.path() / "config.json");  // a folder where the file should be
  const auto r =
      f.call(post_intuiface_cloud_api_key, "POST", "/api/v1/intuiface/cloud/api-key", R"({"api_key":"k"})");
  EXPECT_EQ(r.status, 400u);
  const std::string message = json::parse(r.body)["error"]["message"];
  EXPECT_FALSE(message.empty());
  EXPECT_TRUE(config_answer()["has_api_key"].get<bool>());
}

TEST_F(IntuifaceCloudRoutes, APlainHttpBaseNeverCarriesTheKey) {
  set_key("k");
  f.state.with_write(
      [](runtime::SharedState& s) { s.config.intuiface_api_base_url = "http://api.intuiface.com/v2"; });
  const auto r = f.call(get_intuiface_cloud_players, "GET", "/api/v1/intuiface/cloud/players");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(json::parse(r.body)["error"]["message"], "Intuiface API base address must use https");
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace ostrel::api
