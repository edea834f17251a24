// The per-content zoom memory: the entry of the content on screen touched or appended, the
// counter, and the trim to the 256 most recently used entries of a settings file that holds 300.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/content_zoom.h"
#include "support/temp_dir.h"

namespace ostrel::app {
namespace {

Uuid uuid(int n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)); }

TEST(ContentZoomMemory, TouchesOrAppendsTheEntryOfTheContentOnScreen) {
  config::Config c;
  c.last_content_zoom = 2.0f;
  remember_content_zoom(c, std::nullopt);
  EXPECT_EQ(c.last_content_zoom, 1.0f);
  EXPECT_EQ(c.content_zoom_access_counter, 0u);
  EXPECT_TRUE(c.content_zoom_by_id.empty());

  remember_content_zoom(c, uuid(1));
  remember_content_zoom(c, uuid(2));
  c.content_zoom_by_id[0].zoom = 3.0f;
  remember_content_zoom(c, uuid(1));
  ASSERT_EQ(c.content_zoom_by_id.size(), 2u);
  EXPECT_EQ(c.content_zoom_by_id[0], (config::ContentZoomEntry{"uuid:" + uuid(1).to_string(), 1.0f, 3}));
  EXPECT_EQ(c.content_zoom_by_id[1].access_order, 2u);

  c.content_zoom_access_counter = UINT64_MAX;
  remember_content_zoom(c, uuid(2));
  EXPECT_EQ(c.content_zoom_access_counter, UINT64_MAX);
  EXPECT_EQ(c.content_zoom_by_id[1].access_order, UINT64_MAX);
}

TEST(ContentZoomMemory, ASettingsFileWith300EntriesKeepsThe256MostRecent) {
  // 300 entries whose access order runs backwards through the list, so the file order is not
  // the age order.
  std::string entries;
  for (int i = 0; i < 300; ++i)
    entries += fmt::format(R"({}{{"key": "uuid:{}", "zoom": 1.0, "access_order": {}}})", i ? "," : "",
                           uuid(i).to_string(), 300 - i);
  test::TempDir tmp;
  const auto file = tmp.path() / "config.json";
  test::write_text(
      file, fmt::format(R"({{"content_zoom_by_id": [{}], "content_zoom_access_counter": 300}})", entries));
  auto parsed = config::parse_config(file);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  config::Config c = std::move(parsed->config);

  remember_content_zoom(c, uuid(1000));  // new content: appended with order 301, then the trim
  ASSERT_TRUE(config::save_config(c, file).has_value());
  auto again = config::parse_config(file);
  ASSERT_TRUE(again.has_value());
  const auto& kept = again->config.content_zoom_by_id;
  ASSERT_EQ(kept.size(), 256u);
  // Orders 1..45 are gone; 46..301 remain in ascending order.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].access_order, 46 + i);
  EXPECT_EQ(kept.back().key, "uuid:" + uuid(1000).to_string());
  EXPECT_EQ(kept.front().key, "uuid:" + uuid(254).to_string());  // order 300 - 254 = 46

  // An item whose entry was dropped gets a new one the next time.
  remember_content_zoom(again->config, uuid(299));  // order 1: dropped above
  EXPECT_EQ(again->config.content_zoom_by_id.size(), 256u);
  EXPECT_EQ(again->config.content_zoom_by_id.back().key, "uuid:" + uuid(299).to_string());
}

}  // namespace
}  // namespace ostrel::app
