// The real program: a library item stored before start is listed, loaded through the API and
// decoded by the runtime, and an edit through the API lands in the library file.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "content/content.h"
#include "profile/profile.h"
#include "support/loopback_http.h"
#include "support/runtime_process.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"
#include "wizard/wizard.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(ContentRuntime, StoredItemIsListedLoadedAndEdited) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data / "media");
  test::write_text(data / "config.json", R"({"rest_bind_address": "::1"})");
  // A stored room, so the runtime starts without the first-launch wizard.
  const auto room = wizard::three_wall_room_profile();
  ASSERT_TRUE(profile::write_room_profile_file(profile::profile_file_path(data / "profiles", room.id), room)
                  .has_value());

  content::ContentItem item;
  item.id = Uuid::new_v4();
  item.title = "Courtyard";
  item.local_path = (data / "media" / "courtyard.bmp").string();
  item.width = 64;
  item.height = 32;
  item.added_at = parse_rfc3339("2025-06-01T08:00:00+02:00").value();
  test::write_bmp(item.local_path, 64, 32, {200, 120, 40});
  ASSERT_TRUE(content::save_media_library(data, std::vector<content::ContentItem>{item}).has_value());
  const std::string id = item.id.to_string();

  auto rt = test::RuntimeProcess::start(data);
  const auto port = rt.port();
  ASSERT_TRUE(rt.wait_for_log(fmt::format("REST API listening on 127.0.0.1:{}", port))) << rt.console();
  ASSERT_TRUE(rt.wait_until_serving()) << rt.console();
  const std::string key = nlohmann::json::parse(test::read_text(data / "config.json"))["api_key"];

  // Listed as stored, with the time converted to UTC.
  const auto list = test::http_call(port, "GET", "/api/v1/content", key);
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_EQ(list.content_type, "application/json");
  EXPECT_EQ(list.body, "{\"items\":[" + content::content_item_to_json(item) + "]}");
  EXPECT_NE(list.body.find(R"("added_at":"2025-06-01T06:00:00Z")"), std::string::npos) << list.body;

  // Loading it by its braced upper-case id: answered at once, then decoded by the runtime.
  std::string braced = "{" + id + "}";
  for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto load =
      test::http_call(port, "POST", "/api/v1/content/load", key, R"({"id":")" + braced + R"("})");
  ASSERT_EQ(load.status, 200u) << load.body;
  EXPECT_EQ(load.body, content::content_item_to_json(item));
  EXPECT_TRUE(rt.wait_for_log("Loaded equirect image 64x32")) << rt.console();
  ASSERT_TRUE(test::wait_until([&] {
    const auto status = test::http_call(port, "GET", "/api/v1/status", key);
    if (status.status != 200) return false;
    const auto doc = nlohmann::json::parse(status.body);
    return doc["current_content_id"] == id && doc["current_content_title"] == "Courtyard" &&
           doc["current_content_type"] == "panoramic_image";
  })) << rt.console();

  const auto unknown = test::http_call(port, "POST", "/api/v1/content/load", key,
                                       R"({"id":"00000000-0000-4000-8000-000000000000"})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(
      unknown.body,
      R"({"error":{"code":"CONTENT_NOT_FOUND","message":"Content 00000000-0000-4000-8000-000000000000 not found"}})");

  // A refused edit leaves the file as it was; an accepted one is in the file when answered.
  const std::string file_before = test::read_text(data / "library.json");
  const auto refused =
      test::http_call(port, "PUT", "/api/v1/content/" + id, key, R"({"title":"X","loop":"yes"})");
  EXPECT_EQ(refused.status, 422u);
  EXPECT_EQ(test::read_text(data / "library.json"), file_before);
  const auto edited = test::http_call(port, "PUT", "/api/v1/content/" + id, key,
                                      R"({"title":"Inner courtyard","tags":["day"]})");
  ASSERT_EQ(edited.status, 200u) << edited.body;
  const auto stored = content::media_library_from_text(test::read_text(data / "library.json"));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->items.size(), 1u);
  EXPECT_EQ(stored->items[0].title, "Inner courtyard");
  EXPECT_EQ(stored->items[0].tags, std::vector<std::string>{"day"});
  EXPECT_EQ(edited.body, content::content_item_to_json(stored->items[0]));

  rt.terminate();
  EXPECT_EQ(rt.wait_exit(), 0);
}

}  // namespace
}  // namespace ostrel
