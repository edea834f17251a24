// The Intuiface cloud client's readers as tables: answers as values or errors, the records of an
// answer, text fields, previews, queries and id keys, the base address rule, Players and the
// active rule, and the Player selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "intuiface/cloud.h"
#include "util/http_client.h"
#include "util/utf8.h"

namespace ostrel::intuiface {
namespace {

using nlohmann::json;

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

}  // namespace
}  // namespace ostrel::intuiface
