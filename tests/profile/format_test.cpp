#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "json/json.h"
#include "profile/fixtures.h"
#include "profile/profile.h"
#include "wizard/wizard.h"

namespace ostrel::profile {
namespace {

using namespace testing;

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tests/profile/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kSurfaceId = "00000000-0000-4000-8000-000000000001";

// The profile that golden_room.json holds.
RoomProfile golden_room() {
  RoomProfile p;
  p.schema_version = 1;
  p.id = *Uuid::parse(kId);
  p.name = "Golden Room";
  p.created_at = UtcDateTime{1714558830, 0};
  p.updated_at = UtcDateTime{1714558830, 500'000'000};
  p.reference_mosaic_width = 3840;
  p.reference_mosaic_height = 1080;
  Surface front = front_wall(1);
  Surface floor;
  floor.surface_id = test_uuid(2);
  floor.role = SurfaceRole::Floor;
  floor.enabled = false;
  floor.mosaic_group = "floor";
  floor.viewport_rect = {1920, 0, 1920, 1080};
  floor.corners = {Point3{1, -1.2f, 0}, Point3{-1, -1.2f, 0}, Point3{-1, -1.2f, -1.2f},
                   Point3{1, -1.2f, -1.2f}};
  floor.authoring_params = nlohmann::json{
      {"screen_width_m", 2.0}, {"height_offset_m", static_cast<double>(1.2f)}, {"angle_preset", nullptr}};
  floor.bezel_compensation = {1, 2, 3, 4};
  floor.overscan = {0, 0, 0, 5};
  p.surfaces = {front, floor};
  return p;
}

RoomProfile golden_touch() {
  RoomProfile p;
  p.schema_version = 0;
  p.id = test_uuid(200);
  p.name = "Touch \"Room\"";
  p.description = "second line\nhere";
  p.updated_at = UtcDateTime{1714558830, 1};
  p.forward_direction = -12.5f;
  p.near_plane = 0.1f;
  p.far_plane = 1000.0f;
  p.touch_mapping = TouchMapping{false, ViewportRect{10, 20, 30, 40}};
  return p;
}

TEST(ProfileFile, WritesTheGoldenTextAndReadsItBack) {
  struct Case {
    const char* file;
    RoomProfile profile;
  };
  const Case cases[] = {{"golden_room.json", golden_room()}, {"golden_touch.json", golden_touch()}};
  for (const auto& c : cases) {
    const std::string golden = read_data(c.file);
    ASSERT_FALSE(golden.empty()) << c.file;
    EXPECT_EQ(write_room_profile_text(c.profile), golden) << c.file;
    auto back = parse_room_profile(golden);
    ASSERT_TRUE(back.has_value()) << c.file << ": " << back.error();
    EXPECT_EQ(*back, c.profile) << c.file;
  }
}

TEST(ProfileFile, WizardProfileRoundTrips) {
  auto st = wizard::default_wizard_state(1920, 1080);
  wizard::add_wizard_surface(st, SurfaceRole::Custom);
  st.surfaces.back().custom_yaw = 33.3f;
  st.surfaces.back().mosaic_group = " side ";
  const RoomProfile p = wizard::build_profile_from_wizard(st);
  const std::string text = write_room_profile_text(p);
  EXPECT_NE(text.find("\"mosaic_group\": \"side\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  auto back = parse_room_profile(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(write_room_profile_text(*back), text);
}

TEST(ProfileFile, MissingKeysTakeTheirDefaults) {
  const std::string text = std::string(R"({"schema_version": 1, "id": ")") + kId +
                           R"(", "name": "", "surfaces": [
    {"surface_id": ")" + kSurfaceId +
                           R"(", "role": "custom", "viewport_rect": {"x": 1, "y": 2, "w": 3, "h": 4},
     "corners": [[0, 0, 0], [1, 0, 0], [1, 1, 0.5], [0, 1, 0]], "overscan": {"top": 3}, "unknown": [1, {"a": 2}]}
  ], "extra": {"nested": true}}
  )";
  auto p = parse_room_profile(text);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->description, "");
  EXPECT_FALSE(p->created_at.has_value());
  EXPECT_FALSE(p->updated_at.has_value());
  EXPECT_EQ(p->forward_direction, 0.0f);
  EXPECT_EQ(p->reference_mosaic_width, 0u);
  EXPECT_EQ(p->reference_mosaic_height, 0u);
  EXPECT_EQ(p->near_plane, 0.01f);
  EXPECT_EQ(p->far_plane, 100.0f);
  EXPECT_FALSE(p->touch_mapping.has_value());
  ASSERT_EQ(p->surfaces.size(), 1u);
  const Surface& s = p->surfaces[0];
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.mosaic_group.has_value());
  EXPECT_FALSE(s.authoring_params.has_value());
  EXPECT_EQ(s.bezel_compensation, EdgeInsets{});
  EXPECT_EQ(s.overscan, (EdgeInsets{3, 0, 0, 0}));
  EXPECT_EQ(s.corners[2][2], 0.5f);
}

TEST(ProfileFile, TouchMappingAndOtherTextForms) {
  auto with = [](const std::string& members) {
    return std::string(
               R"({"schema_version": 1, "id": "{67E55044-10B1-426F-9247-BB680E5FE0C8}", "name": "n",)") +
           members + R"(, "surfaces": []})";
  };
  auto empty_touch = parse_room_profile(with(R"("touch_mapping": {})"));
  ASSERT_TRUE(empty_touch.has_value()) << empty_touch.error();
  EXPECT_EQ(empty_touch->touch_mapping, (TouchMapping{true, std::nullopt}));
  EXPECT_EQ(empty_touch->id.to_string(), kId);

  auto null_touch = parse_room_profile(with(R"("touch_mapping": null)"));
  ASSERT_TRUE(null_touch.has_value()) << null_touch.error();
  EXPECT_FALSE(null_touch->touch_mapping.has_value());

  auto dates = parse_room_profile(
      with(R"("created_at": "2024-05-01T12:20:30+02:00", "updated_at": "2024-05-01T10:20:30.5-00:00")"));
  ASSERT_TRUE(dates.has_value()) << dates.error();
  EXPECT_EQ(dates->created_at, (UtcDateTime{1714558830, 0}));
  const std::string written = write_room_profile_text(*dates);
  EXPECT_NE(written.find("\"created_at\": \"2024-05-01T10:20:30Z\""), std::string::npos);
  EXPECT_NE(written.find("\"updated_at\": \"2024-05-01T10:20:30.500Z\""), std::string::npos);
  EXPECT_NE(written.find(std::string("\"id\": \"") + kId + "\""), std::string::npos);

  // Every record may also come as an array of its values in key order.
  const std::string positional =
      R"([1, "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "arr", "d", null, null, 5,
      0, 0, 0.5, 50, [false], [["67e5504410b1426f9247bb680e5fe0c8", "floor", true, null, [1, 2, 3, 4],
      [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]]]])";
  auto arr = parse_room_profile(positional);
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->name, "arr");
  EXPECT_EQ(arr->forward_direction, 5.0f);
  EXPECT_EQ(arr->far_plane, 50.0f);
  EXPECT_EQ(arr->touch_mapping, (TouchMapping{false, std::nullopt}));
  ASSERT_EQ(arr->surfaces.size(), 1u);
  EXPECT_EQ(arr->surfaces[0].viewport_rect, (ViewportRect{1, 2, 3, 4}));
  EXPECT_EQ(arr->surfaces[0].surface_id.to_string(), kId);
}

// Profile text with one surface whose members are given.
std::string one_surface(const std::string& surface_members) {
  return std::string(R"({"schema_version":1,"id":")") + kId + R"(","name":"n","surfaces":[{"surface_id":")" +
         kSurfaceId + "\"," + surface_members + "}]}";
}
constexpr const char* kVp = R"("viewport_rect":{"x":0,"y":0,"w":1,"h":1})";
constexpr const char* kCorners = R"("corners":[[0,0,0],[1,0,0],[1,1,0],[0,1,0]])";

TEST(ProfileFile, ReaderErrorsCarryMessageAndPosition) {
  const std::regex position(" at line [0-9]+ column [0-9]+$");
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string base = one_surface(std::string(R"("role":"floor",)") + kVp + "," + kCorners);
  const Case cases[] = {
      {one_surface(std::string(R"("role":"floor","viewport_rect":{"x":0,"y":0,"w":1},)") + kCorners),
       "missing field `h`"},
      {std::string(R"({"schema_version":1,"id":")") + kId + R"(","surfaces":[]})", "missing field `name`"},
      {std::string(R"({"schema_version":1,"name":"a","id":")") + kId + R"(","name":"b","surfaces":[]})",
       "duplicate field `name`"},
      {one_surface(std::string(R"("role":"floor","role":"floor",)") + kVp + "," + kCorners),
       "duplicate field `role`"},
      {one_surface(std::string(R"("role":"Front_Wall",)") + kVp + "," + kCorners),
       "unknown variant `Front_Wall`, expected one of `left_wall`, `front_wall`, `right_wall`, `floor`, "
       "`ceiling`, "
       "`custom`"},
      {one_surface(std::string(R"("role":"floor",)") + kVp + R"(,"corners":[[0,0,0],[1,0,0],[1,1,0]])"),
       "invalid length 3, expected an array of length 4"},
      {one_surface(std::string(R"("role":"floor",)") + kVp + R"(,"corners":[[0,0,0],[1,0],[1,1,0],[0,1,0]])"),
       "invalid length 2, expected an array of length 3"},
      {one_surface(std::string(R"("role":"floor","viewport_rect":[0,0,1],)") + kCorners),
       "invalid length 3, expected struct ViewportRect with 4 elements"},
      {std::string(R"({"schema_version":1,"id":")") + kId +
           R"(","name":"n","surfaces":[["00000000-0000-4000-8000-000000000001","floor"]]})",
       "invalid length 4, expected struct Surface with 9 elements"},
      {std::string(R"([1,")") + kId + R"("])",
       "invalid length 2, expected struct RoomProfile with 13 elements"},
      {one_surface(std::string(R"("role":"floor","viewport_rect":{"x":-1,"y":0,"w":1,"h":1},)") + kCorners),
       "invalid value: integer `-1`, expected u32"},
      {one_surface(std::string(R"("role":"floor","viewport_rect":{"x":4294967296,"y":0,"w":1,"h":1},)") +
                   kCorners),
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(R"({"schema_version":1,"id":"1234-5678-9abc","name":"n","surfaces":[]})"),
       "UUID parsing failed: invalid group count: expected 5, found 3"},
      {std::string(R"({"schema_version":1,"id":")") + kId +
           R"(","name":"n","created_at":"yesterday","surfaces":[]})",
       "input contains invalid characters"},
      {base + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = parse_room_profile(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.message + " at line ")) << r.error();
    EXPECT_TRUE(std::regex_search(r.error(), position)) << r.error();
  }
  // Positions: the trailing character itself, and the end of the incomplete record.
  EXPECT_EQ(parse_room_profile(base + "\n\n   x").error(), "trailing characters at line 3 column 4");
  const std::string missing_h =
      one_surface(std::string(R"("role":"floor","viewport_rect":{"x":0,"y":0,"w":1},)") + kCorners);
  EXPECT_EQ(parse_room_profile(missing_h).error(),
            "missing field `h` at line 1 column " + std::to_string(missing_h.find("\"w\":1}") + 6));
  EXPECT_TRUE(parse_room_profile(base + " \t\r\n").has_value());
}

TEST(ProfileToJson, SortedKeysAndWidenedFloats) {
  RoomProfile p = golden_room();
  p.surfaces[0].corners[0][1] = -1.2f;
  const nlohmann::json v = profile_to_json(p);
  const std::string text = json::write_value(v);
  EXPECT_TRUE(
      text.starts_with("{\"created_at\":\"2024-05-01T10:20:30Z\",\"description\":\"\",\"far_plane\":100.0,"
                       "\"forward_direction\":0.0,\"id\":\"67e55044-10b1-426f-9247-bb680e5fe0c8\","
                       "\"name\":\"Golden Room\",\"near_plane\":0.009999999776482582,"
                       "\"reference_mosaic_height\":1080,\"reference_mosaic_width\":3840,"
                       "\"schema_version\":1,\"surfaces\":[{\"authoring_params\":null,"
                       "\"bezel_compensation\":{\"bottom\":0,\"left\":0,\"right\":0,\"top\":0},"
                       "\"corners\":[[-1.0,-1.2000000476837158,-2.0],"))
      << text;
  EXPECT_TRUE(text.ends_with("\"touch_mapping\":null,\"updated_at\":\"2024-05-01T10:20:30.500Z\"}")) << text;
  EXPECT_FALSE(v["surfaces"][0].contains("mosaic_group"));
  EXPECT_EQ(v["surfaces"][1]["mosaic_group"], "floor");
  EXPECT_EQ(v["surfaces"][1]["role"], "floor");
  EXPECT_NE(text.find("\"enabled\":false,\"mosaic_group\":\"floor\",\"overscan\""), std::string::npos);

  p.far_plane = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(profile_to_json(p)["far_plane"].is_null());
}

}  // namespace
}  // namespace ostrel::profile
