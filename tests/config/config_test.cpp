// The settings file: layout of the written record, the reader's rules and errors, the atomic
// owner-only save, and the setup-password hash.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "config/config.h"
#include "platform/fs.h"

using namespace ostrel::config;
namespace fs = std::filesystem;

namespace {

const char* const kDefaultFile = R"({
  "schema_version": 1,
  "mode": "standalone",
  "rest_port": 8080,
  "rest_bind_address": "0.0.0.0",
  "api_key": null,
  "public_dashboard_url": null,
  "remote_runtime_id": null,
  "remote_runtime_secret": null,
  "intuiface_api_key": null,
  "matterport_api_token": null,
  "matterport_sdk_key": null,
  "sketchfab_api_token": null,
  "setup_password_hash": null,
  "intuiface_player_id": null,
  "remote_relay_url": null,
  "remote_pairing_url_base": null,
  "native_update_manifest_url": null,
  "shared_texture_enabled": true,
  "shared_texture_width": 1920,
  "shared_texture_height": 1080,
  "shared_texture_format": "bgra8_unorm",
  "shared_texture_double_buffer": true,
  "runtime_autostart_for_intuiface": true,
  "optional_remote_preview_enabled": false,
  "target_fps": 60,
  "touch_sensitivity_degrees": 360.0,
  "touch_enabled": true,
  "touch_invert": false,
  "last_profile_id": null,
  "last_content_id": null,
  "kiosk_mode": false,
  "native_menu_pill_y": null,
  "last_content_zoom": 1.0,
  "content_zoom_by_id": [],
  "content_zoom_access_counter": 0,
  "media_watch_directory": null,
  "media_watch_debounce_seconds": 2.0,
  "log_level": "info",
  "log_max_size_mb": 50,
  "log_max_files": 5,
  "allow_private_network_without_key": false,
  "ytdlp_download_url": null,
  "ytdlp_download_sha256": null,
  "ffmpeg_download_url": null,
  "ffmpeg_download_sha256": null,
  "blender_download_url": null,
  "blender_download_sha256": null,
  "supersplat_site_url": null,
  "supersplat_api_url": null,
  "streetview_rpc_url": null,
  "streetview_tile_url": null,
  "streetview_photo_url": null,
  "geocoder_url": null,
  "matterport_viewer_origin": null,
  "matterport_asset_domains": null,
  "matterport_discover_origin": null,
  "intuiface_api_base_url": null,
  "intuiface_player_path": null,
  "sketchfab_api_url": null,
  "sketchfab_site_url": null
})";

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel_config_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

std::string parse_error(std::string_view text) {
  auto r = parse_config_text(text);
  return r ? std::string("<ok>") : r.error();
}

}  // namespace

TEST(ConfigText, DefaultRecordIsTheDocumentedFile) {
  const std::string text = config_to_text(Config{});
  EXPECT_EQ(text, kDefaultFile);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 62);
  EXPECT_NE(text.back(), '\n');
  auto back = parse_config_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->config, Config{});
  EXPECT_TRUE(back->has_api_key_member);
}

TEST(ConfigText, ZoomListLayoutAndRoundTrip) {
  Config c;
  c.content_zoom_by_id = {{"uuid:a", 1.5f, 3}, {"uuid:b", 0.1f, 4}};
  c.content_zoom_access_counter = 4;
  c.api_key = "k\"ey";
  c.native_menu_pill_y = 12.25f;
  c.rest_bind_address = "h\u00e9te";
  const std::string text = config_to_text(c);
  EXPECT_NE(text.find(R"(  "content_zoom_by_id": [
    {
      "key": "uuid:a",
      "zoom": 1.5,
      "access_order": 3
    },
    {
      "key": "uuid:b",
      "zoom": 0.1,
      "access_order": 4
    }
  ],
  "content_zoom_access_counter": 4,)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("api_key": "k\"ey",)"), std::string::npos);
  EXPECT_NE(text.find("\"native_menu_pill_y\": 12.25,"), std::string::npos);
  EXPECT_NE(text.find("\"rest_bind_address\": \"h\u00e9te\","), std::string::npos);
  auto back = parse_config_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->config, c);
}

TEST(ConfigText, NonFiniteOptionalFloatIsWrittenAsNullAndReadsAbsent) {
  Config c;
  c.native_menu_pill_y = std::numeric_limits<float>::infinity();
  const std::string text = config_to_text(c);
  EXPECT_NE(text.find("\"native_menu_pill_y\": null,"), std::string::npos);
  auto back = parse_config_text(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->config.native_menu_pill_y.has_value());
}

TEST(ConfigRead, AcceptedInputs) {
  struct Case {
    const char* text;
    void (*check)(const Config&);
  };
  const Case cases[] = {
      {"{}", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {R"({"other": [1, {"x": null}], "Mode": "x"})", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {R"({"touch_sensitivity_degrees": 180})",
       [](const Config& c) { EXPECT_EQ(c.touch_sensitivity_degrees, 180.0f); }},
      {R"({"mode": "intuiface"})", [](const Config& c) { EXPECT_EQ(c.mode, RuntimeMode::Intuiface); }},
      {R"({"rest_port": 1, "rest_port": 9000})", [](const Config& c) { EXPECT_EQ(c.rest_port, 9000); }},
      {R"({"schema_version": 7})", [](const Config& c) { EXPECT_EQ(c.schema_version, 7u); }},
      {R"({"api_key": null})", [](const Config& c) { EXPECT_FALSE(c.api_key); }},
      {R"({"native_menu_pill_y": 3})", [](const Config& c) { EXPECT_EQ(c.native_menu_pill_y, 3.0f); }},
      {R"({"content_zoom_by_id": [{"key": "uuid:k", "zoom": 2, "extra": 1}, ["uuid:j", 0.5]]})",
       [](const Config& c) {
         ASSERT_EQ(c.content_zoom_by_id.size(), 2u);
         EXPECT_EQ(c.content_zoom_by_id[0], (ContentZoomEntry{"uuid:k", 2.0f, 0}));
         EXPECT_EQ(c.content_zoom_by_id[1], (ContentZoomEntry{"uuid:j", 0.5f, 0}));
       }},
      {R"({"content_zoom_access_counter": 18446744073709551615})",
       [](const Config& c) { EXPECT_EQ(c.content_zoom_access_counter, UINT64_MAX); }},
      {" \r\n\t{} \n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto r = parse_config_text(tc.text);
    ASSERT_TRUE(r) << r.error();
    tc.check(r->config);
  }
}

TEST(ConfigRead, RefusedInputs) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"rest_port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 18"},
      {R"({"rest_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 15"},
      {R"({"target_fps":60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 18"},
      {R"({"mode":"Standalone"})",
       "unknown variant `Standalone`, expected `standalone` or `intuiface` at line 1 column 20"},
      {R"({"kiosk_mode":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {R"({"log_level":5})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"api_key":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"touch_sensitivity_degrees":"5"})",
       "invalid type: string \"5\", expected f32 at line 1 column 32"},
      {R"({"content_zoom_by_id":[["k"]]})",
       "invalid length 1, expected struct ContentZoomEntry with 3 elements at line 1 column 28"},
      {R"({"content_zoom_by_id":[["k",1,2,3]]})",
       "invalid length 4, expected fewer elements in array at line 1 column 34"},
      {R"({"content_zoom_by_id":[{"key":"k"}]})", "missing field `zoom` at line 1 column 34"},
      {R"({"content_zoom_by_id":{}})", "invalid type: map, expected a sequence at line 1 column 22"},
      {R"("config")", "invalid type: string \"config\", expected struct Config at line 1 column 8"},
      {"null", "invalid type: null, expected struct Config at line 1 column 4"},
      // The file is an object: an array would read as every default and be saved over.
      {"[]", "invalid type: sequence, expected struct Config at line 1 column 2"},
      {R"([2, "intuiface", 9001])", "invalid type: sequence, expected struct Config at line 1 column 22"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\n  \"rest_port\": 80,\n}", "trailing comma at line 3 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_error(text), want) << text;
}

TEST(ConfigRead, ApiKeyMemberIsReportedWhateverItsValue) {
  EXPECT_FALSE(parse_config_text("{}")->has_api_key_member);
  EXPECT_TRUE(parse_config_text(R"({"api_key": null})")->has_api_key_member);
  EXPECT_TRUE(parse_config_text(R"({"api_key": "abc"})")->has_api_key_member);
  EXPECT_FALSE(parse_config_text(R"({"x": {"api_key": 1}})")->has_api_key_member);
}

TEST_F(TempDir, MissingFileGivesDefaultsAndWritesNothing) {
  auto r = parse_config(dir_ / "config.json");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->file_existed);
  EXPECT_FALSE(r->has_api_key_member);
  EXPECT_EQ(r->config, Config{});
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
}

TEST_F(TempDir, UnreadableOrBrokenFileIsAnError) {
  fs::create_directories(dir_ / "config.json");  // metadata works, reading does not
  auto r = parse_config(dir_ / "config.json");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();

  const fs::path bad = dir_ / "bad.json";
  { std::ofstream(bad, std::ios::binary) << "{\"log_level\": \"\xff\"}"; }
  auto b = parse_config(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(slurp(bad), "{\"log_level\": \"\xff\"}");  // left untouched
}

TEST_F(TempDir, SaveCreatesFoldersWritesOwnerOnlyAndReadsBack) {
  const fs::path path = dir_ / "a" / "b" / "config.json";
  Config c;
  c.rest_port = 9000;
  c.api_key = "secret";
  ASSERT_TRUE(save_config(c, path));
  EXPECT_EQ(slurp(path), config_to_text(c));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = parse_config(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->file_existed);
  EXPECT_TRUE(r->has_api_key_member);
  EXPECT_EQ(r->config, c);
}

TEST_F(TempDir, SaveReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
  const fs::path path = dir_ / "config.json";
  { std::ofstream(path) << std::string(10000, 'x'); }
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(save_config(Config{}, path));
  EXPECT_EQ(slurp(path), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(TempDir, SaveFailureIsReportedAndKeepsTheOldFile) {
  const fs::path blocker = dir_ / "file";
  { std::ofstream(blocker) << "x"; }
  auto r = save_config(Config{}, blocker / "config.json");  // parent is a file
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(slurp(blocker), "x");
}

TEST(ConfigClone, IsAnIndependentCopy) {
  Config a;
  a.content_zoom_by_id.push_back({"uuid:x", 2.0f, 1});
  a.api_key = "k";
  Config b = clone_config(a);
  EXPECT_EQ(a, b);
  b.content_zoom_by_id[0].zoom = 3.0f;
  b.api_key->append("2");
  EXPECT_EQ(a.content_zoom_by_id[0].zoom, 2.0f);
  EXPECT_EQ(*a.api_key, "k");
}

TEST(SetupPassword, HashForm) {
  EXPECT_EQ(hash_setup_password(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_setup_password("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string h = hash_setup_password("secret1234");
  EXPECT_EQ(h.size(), 71u);
  EXPECT_EQ(h.rfind("sha256:", 0), 0u);
  EXPECT_EQ(h.find_first_of("ABCDEF", 7), std::string::npos);
  EXPECT_NE(hash_setup_password(" pass"), hash_setup_password("pass"));
}

TEST(SetupPassword, Matching) {
  const std::string h = hash_setup_password("pass");
  EXPECT_TRUE(setup_password_hash_matches(h, h));
  EXPECT_FALSE(setup_password_hash_matches(std::nullopt, h));
  EXPECT_FALSE(setup_password_hash_matches(h, hash_setup_password("pas")));
  EXPECT_FALSE(setup_password_hash_matches(h.substr(0, 70), h));
  std::string upper = h;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(setup_password_hash_matches(upper, h));
  EXPECT_FALSE(setup_password_hash_matches(std::string(), ""));
}
