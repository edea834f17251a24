// Float settings beyond the 32-bit range: they read as the key's default with a WARN that names
// the key, and a settings record holding such a value is saved so that it reads back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/log.h"

using namespace ostrel;
using namespace ostrel::config;
namespace fs = std::filesystem;

namespace {

class WarnCapture {
 public:
  WarnCapture() {
    log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
      if (level != log::Level::Warn) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(target) + " | " + std::string(message));
    });
  }
  ~WarnCapture() { log::set_capture({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(FloatSettings, OutOfRangeValuesReadAsTheDefaultWithAWarningNamingTheKey) {
  struct Case {
    const char* text;
    const char* key;
    void (*check)(const Config&);
  };
  const Case cases[] = {
      {R"({"touch_sensitivity_degrees": 1e39})", "touch_sensitivity_degrees",
       [](const Config& c) { EXPECT_EQ(c.touch_sensitivity_degrees, 360.0f); }},
      {R"({"last_content_zoom": -1e39})", "last_content_zoom",
       [](const Config& c) { EXPECT_EQ(c.last_content_zoom, 1.0f); }},
      {R"({"media_watch_debounce_seconds": 1e300})", "media_watch_debounce_seconds",
       [](const Config& c) { EXPECT_EQ(c.media_watch_debounce_seconds, 2.0f); }},
      {R"({"native_menu_pill_y": 5e38})", "native_menu_pill_y",
       [](const Config& c) { EXPECT_FALSE(c.native_menu_pill_y.has_value()); }},
      {R"({"content_zoom_by_id": [{"key": "uuid:a", "zoom": 2}, {"key": "uuid:b", "zoom": 1e39}]})",
       "content_zoom_by_id[1].zoom",
       [](const Config& c) {
         ASSERT_EQ(c.content_zoom_by_id.size(), 2u);
         EXPECT_EQ(c.content_zoom_by_id[0].zoom, 2.0f);
         EXPECT_EQ(c.content_zoom_by_id[1].zoom, 1.0f);
         EXPECT_EQ(c.content_zoom_by_id[1].key, "uuid:b");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    WarnCapture warns;
    auto r = parse_config_text(tc.text);
    ASSERT_TRUE(r) << r.error();
    tc.check(r->config);
    const auto lines = warns.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("ostrel_runtime::config | Setting ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(std::string(" ") + tc.key + " "), std::string::npos) << lines[0];
  }
  // The largest finite f32 stays as it is, with no warning.
  WarnCapture warns;
  auto r = parse_config_text(R"({"touch_sensitivity_degrees": 3.4028234663852886e38})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->config.touch_sensitivity_degrees, std::numeric_limits<float>::max());
  EXPECT_TRUE(warns.lines().empty());
}

TEST(FloatSettings, ARecordHoldingNonFiniteValuesIsSavedSoThatItReadsBack) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel_float_settings_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path path = dir / "config.json";
  Config c;
  c.touch_sensitivity_degrees = std::numeric_limits<float>::infinity();
  c.last_content_zoom = std::numeric_limits<float>::quiet_NaN();
  c.content_zoom_by_id.push_back({"uuid:k", -std::numeric_limits<float>::infinity(), 3});
  c.rest_port = 9100;
  {
    WarnCapture warns;
    ASSERT_TRUE(save_config(c, path));
    EXPECT_EQ(warns.lines().size(), 3u);
  }
  auto back = parse_config(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->config.touch_sensitivity_degrees, 360.0f);
  EXPECT_EQ(back->config.last_content_zoom, 1.0f);
  ASSERT_EQ(back->config.content_zoom_by_id.size(), 1u);
  EXPECT_EQ(back->config.content_zoom_by_id[0], (ContentZoomEntry{"uuid:k", 1.0f, 3}));
  EXPECT_EQ(back->config.rest_port, 9100);
  // The caller's record is not changed by the save.
  EXPECT_TRUE(std::isinf(c.touch_sensitivity_degrees));

  // A file written by hand with 1e39 reads, and the next save of what was read reads back too.
  { std::ofstream(path) << R"({"touch_sensitivity_degrees": 1e39, "rest_port": 9200})"; }
  auto read = parse_config(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(save_config(read->config, path));
  auto again = parse_config(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->config, read->config);
  EXPECT_EQ(again->config.rest_port, 9200);
  fs::remove_all(dir);
}

}  // namespace
