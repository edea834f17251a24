// The Intuiface cloud side: the record readers and the active rule as tables, then the cloud
// routes against a loopback fake of the cloud over https: the settings summary, the key and the
// Player id stored and saved, the scoped Player queries with their fallbacks, and the key kept
// out of every log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "api/intuiface_cloud_routes.h"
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

TEST(IntuifaceCloudReaders, ResponsesBecomeValuesOrTheCloudsErrors) {
  struct Case {
    long status;
    std::string body;
    std::optional<json> value;  // none: an error with `message`
    std::string message;
  };
  const Case cases[] = {
      {200, "   ", json(nullptr), ""},
      {200, R"({"b":1,"a":2})", json{{"a", 2}, {"b", 1}}, ""},
      {404, R"({"error": "nope"} )", std::nullopt,
       R"(Intuiface API returned HTTP 404 Not Found: {"error": "nope"} )"},
      {599, "x", std::nullopt, "Intuiface API returned HTTP 599 <unknown status code>: x"},
      {200, "{\n  \"a\": }", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    util::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    const auto read = read_intuiface_response(response);
    if (c.value) {
      ASSERT_TRUE(read) << c.body;
      EXPECT_EQ(*read, *c.value);
      continue;
    }
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(intuiface_api_error(read.error()).code, ApiErrorCode::InvalidRequest);
    if (c.status != 200) {
      EXPECT_EQ(read.error().message, c.message);
    } else {
      EXPECT_NE(read.error().message.find(" at line 2 column "), std::string::npos) << read.error().message;
    }
  }
}

TEST(IntuifaceCloudReaders, ItemsComeFromTheFirstListMember) {
  struct Case {
    json value;
    json items;
  };
  const Case cases[] = {
      {json(nullptr), json::array()},
      {json("text"), json::array()},
      {json::array({1, 2}), json::array({1, 2})},
      {json{{"items", {{"x", 1}}}, {"data", {3, 4}}}, json::array({3, 4})},
      {json{{"players", {5}}, {"items", {6}}}, json::array({6})},
      {json{{"experiences", {7}}}, json::array({7})},
      {json{{"other", {8}}}, json::array()},
  };
  for (const auto& c : cases) {
    json got = json::array();
    for (const json* item : extract_json_items(c.value)) got.push_back(*item);
    EXPECT_EQ(got, c.items) << c.value.dump();
  }
}

TEST(IntuifaceCloudReaders, TheFirstPresentKeyDecidesATextField) {
  struct Case {
    json record;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {json{{"id", nullptr}, {"uuid", "u"}}, std::nullopt},
      {json{{"id", 42}}, "42"},
      {json{{"id", -1}, {"uuid", "u"}}, std::nullopt},
      {json{{"id", 1.5}}, std::nullopt},
      {json{{"id", true}}, std::nullopt},
      {json{{"uuid", "only"}}, "only"},
      {json{{"name", "x"}}, std::nullopt},
      {json::array({"id"}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_string_field(c.record, {"id", "uuid"}), c.text) << c.record.dump();
}

TEST(IntuifaceCloudReaders, PreviewsQueriesAndIdKeys) {
  const json ascii = std::string(2998, 'a');  // 3000 bytes with its quotes
  const std::string preview = json_preview(ascii);
  EXPECT_EQ(preview.size(), 1503u);
  EXPECT_TRUE(preview.ends_with("..."));
  EXPECT_EQ(json_preview(json{{"b", 1}, {"a", "x y"}}), R"({"a":"x y","b":1})");
  // A cut inside a two-byte character moves before it, so the text stays valid.
  const std::string wide = json_preview(json(std::string(1498, 'a') + "éé"));
  EXPECT_EQ(wide, "\"" + std::string(1498, 'a') + "...");
  EXPECT_TRUE(util::is_valid_utf8(wide));

  EXPECT_EQ(describe_query_params({{"playerID", "abc"}, {"status", "all"}}), "playerID=abc&status=all");
  EXPECT_EQ(describe_query_params({}), "");
  EXPECT_EQ(encode_query_params({{"deviceName", "room one&co"}, {"playerTags", ""}}),
            "deviceName=room%20one%26co&playerTags=");

  EXPECT_EQ(normalize_id("{AB-c_d \xC3\xA9 9}"), "abcd9");
  EXPECT_EQ(normalize_id("{3731CDF8-8C8E}"), normalize_id("3731cdf88c8e"));
}

TEST(IntuifaceCloudReaders, BaseAddressesMustBeHttpsOffLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.intuiface.com/sharedeploy/v2", true},
      {"HTTPS://api.example.test", true},
      {"http://127.0.0.1:9000/v2", true},
      {"http://[::1]:9000", true},
      {"http://localhost:9000", true},
      {"http://api.intuiface.com/sharedeploy/v2", false},
      {"http://10.0.0.5/v2", false},
      {"ftp://127.0.0.1/", false},
  };
  for (const auto& [base, usable] : cases) {
    const auto checked = check_intuiface_base_url(base);
    EXPECT_EQ(checked.has_value(), usable) << base;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "Intuiface API base address must use https");
    }
  }
}

TEST(IntuifaceCloudPlayers, RecordsBecomePlayersByTheActiveRule) {
  struct Case {
    json record;
    std::optional<std::string> id;  // none: skipped
    std::string name;
    std::optional<std::string> status;
    bool active;
  };
  const Case cases[] = {
      {json{{"uuid", 7}, {"isOnline", true}}, "7", "7", std::nullopt, true},
      {json{{"id", "a"}, {"active", "yes"}, {"status", "Running"}}, "a", "a", "Running", true},
      {json{{"id", "b"}, {"active", false}, {"status", "online"}}, "b", "b", "online", false},
      {json{{"id", "c"}, {"playerName", "Lobby"}, {"state", "offline"}}, "c", "Lobby", "offline", false},
      {json{{"id", "d"}, {"status", "\xC3\x84VAILABLE"}}, "d", "d", "\xC3\x84VAILABLE", false},
      {json{{"playerId", "e"}, {"connectionStatus", "CONNECTED"}}, "e", "e", "CONNECTED", true},
      {json{{"id", nullptr}, {"playerId", "f"}}, std::nullopt, "", std::nullopt, false},
      {json("bare"), std::nullopt, "", std::nullopt, false},
      {json{{"name", "no id"}}, std::nullopt, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto player = parse_intuiface_player(c.record);
    ASSERT_EQ(player.has_value(), c.id.has_value()) << c.record.dump();
    if (!player) continue;
    EXPECT_EQ(player->id, *c.id);
    EXPECT_EQ(player->name, c.name);
    EXPECT_EQ(player->status, c.status);
    EXPECT_EQ(player->active, c.active) << c.record.dump();
    EXPECT_EQ(player->raw, c.record);
  }
}

TEST(IntuifaceCloudPlayers, SelectionsRefuseAllPlayersWords) {
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> selected;
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"   ", std::nullopt, false},
      {"  p-1  ", "p-1", false},
      {" ALL ", std::nullopt, true},
      {"All_Players", std::nullopt, true},
      {"all-players", std::nullopt, true},
      {"all players", std::nullopt, true},
      {"*", std::nullopt, true},
      {std::string(ALL_PLAYERS_ID), std::string(ALL_PLAYERS_ID), false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_player_selection(c.raw);
    ASSERT_EQ(!parsed, c.refused) << c.raw.value_or("<none>");
    if (!parsed) {
      EXPECT_EQ(parsed.error().message,
                "Intuiface commands must target one selected Player, never all Players");
      continue;
    }
    EXPECT_EQ(*parsed, c.selected);
  }
  const std::vector<IntuifacePlayer> players = {{"ab-cd", "x", {}, {}, false}, {"abcd", "y", {}, {}, false}};
  EXPECT_EQ(find_player(players, "ABCD")->name, "y");
  EXPECT_EQ(find_player(players, "AB-CD")->name, "x");
  EXPECT_EQ(find_player(players, "ab_cd"), nullptr);
}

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
