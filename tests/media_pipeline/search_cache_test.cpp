// The search cache folder as start-up reads it for the window loop: each well-formed file is one
// cached query under its key; anything else is skipped.
#include <gtest/gtest.h>

#include <fstream>

#include "media_pipeline/media_pipeline.h"
#include "support/temp_dir.h"

namespace ostrel::media_pipeline {
namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(SearchCache, WellFormedFilesAreReadUnderTheirKeysAndTheRestSkipped) {
  test::TempDir dir;
  write_file(
      dir.path() / "a.json",
      R"({"query": "  Lisbon Trams ", "results": [)"
      R"({"video_id": "v1", "title": "Tram 28", "duration_secs": 61, "view_count": 12,)"
      R"( "uploader": "someone", "is_live": false}, {"video_id": "v2", "title": "Live", "is_live": true}]})");
  write_file(dir.path() / "b.json", R"({"query": "empty", "results": []})");
  write_file(dir.path() / "not-json.json", "{");
  write_file(dir.path() / "no-results.json", R"({"query": "x"})");
  write_file(dir.path() / "wrong-type.json", R"({"query": 5, "results": []})");
  write_file(dir.path() / "other.txt", R"({"query": "txt", "results": []})");

  const SearchCache cache = load_search_cache(dir.path());
  ASSERT_EQ(cache.size(), 2u);
  const auto& trams = cache.at("lisbon trams");
  ASSERT_EQ(trams.size(), 2u);
  EXPECT_EQ(trams[0].video_id, "v1");
  EXPECT_EQ(trams[0].title, "Tram 28");
  EXPECT_EQ(trams[0].duration_secs, 61u);
  EXPECT_EQ(trams[0].view_count, 12u);
  EXPECT_EQ(trams[0].uploader, "someone");
  EXPECT_TRUE(trams[1].is_live);
  EXPECT_FALSE(trams[1].uploader.has_value());
  EXPECT_TRUE(cache.at("empty").empty());
}

TEST(SearchCache, MissingFolderGivesAnEmptyCache) {
  test::TempDir dir;
  EXPECT_TRUE(load_search_cache(dir.path() / "absent").empty());
}

TEST(SearchCache, QueryKeyIsTrimmedAndLowerCase) {
  EXPECT_EQ(search_query_key(" \tMixed Case\n"), "mixed case");
  EXPECT_EQ(search_query_key("   "), "");
}

}  // namespace
}  // namespace ostrel::media_pipeline
