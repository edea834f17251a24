// The library file as content loading relies on it: a save replaces library.json whole by a
// rename (a reader holding the old file keeps reading the old library), and a file that does
// not read is moved aside before the empty library is used.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "content/content.h"
#include "support/temp_dir.h"

namespace ostrel::content {
namespace {

namespace fs = std::filesystem;

ContentItem item_titled(const std::string& title) {
  ContentItem item;
  item.id = Uuid::new_v4();
  item.title = title;
  item.local_path = "/media/" + title + ".png";
  return item;
}

TEST(LibraryFileReplacement, SaveRenamesANewFileOverTheOldOne) {
  test::TempDir dir;
  ASSERT_TRUE(save_media_library(dir.path(), std::vector<ContentItem>{item_titled("first")}));
  const fs::path file = media_library_path(dir.path());
  const std::string before = test::read_text(file);
  // A second name for the file as it is now: an in-place rewrite would change it too.
  const fs::path held = dir.path() / "held.json";
  ASSERT_EQ(::link(file.c_str(), held.c_str()), 0);

  ASSERT_TRUE(save_media_library(dir.path(), std::vector<ContentItem>{item_titled("second")}));
  EXPECT_EQ(test::read_text(held), before);
  const auto now = load_media_library(dir.path());
  ASSERT_EQ(now.items.size(), 1u);
  EXPECT_EQ(now.items[0].title, "second");
  // Nothing but the two names is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

TEST(LibraryFileReplacement, UnparsableFileIsKeptAsideAndTheNextSaveLeavesIt) {
  test::TempDir dir;
  const fs::path file = media_library_path(dir.path());
  test::write_text(file, "{\"items\": [ truncated");
  EXPECT_TRUE(load_media_library(dir.path()).items.empty());
  ASSERT_TRUE(save_media_library(dir.path(), std::vector<ContentItem>{item_titled("new")}));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("library.json.corrupt-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(test::read_text(aside[0]), "{\"items\": [ truncated");
  EXPECT_EQ(load_media_library(dir.path()).items.size(), 1u);
}

}  // namespace
}  // namespace ostrel::content
