// The data folder's preparation at start-up: the two working folders are emptied, what they held
// goes (links as links), and an owner-only folder keeps its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/data_folder.h"
#include "support/temp_dir.h"

namespace ostrel::config {
namespace {
namespace fs = std::filesystem;

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(DataFolder, WorkingFoldersAreEmptiedAndOwnerOnlyOnesKeepTheirPlace) {
  test::TempDir tmp;
  const DataPaths paths = DataPaths::from_data_dir(tmp / "data");
  ASSERT_TRUE(prepare_data_folder(paths));
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "kept");
  test::write_text(outside / "kept.txt", "kept");

  // Left by the last run: files, a folder, links to outside things.
  test::write_text(paths.downloads_dir / "part.mp4", "x");
  fs::create_directories(paths.downloads_dir / "job" / "inner");
  test::write_text(paths.downloads_dir / "job" / "inner" / "f", "y");
  fs::create_symlink(outside / "kept.txt", paths.downloads_dir / "file-link");
  fs::create_symlink(outside / "kept", paths.downloads_dir / "folder-link");
  // A working folder others may enter is made again owner-only; a link in a folder's place goes.
  fs::permissions(paths.transcode_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  test::write_text(paths.transcode_dir / "t.tmp", "z");
  const ino_t downloads_before = inode_of(paths.downloads_dir);

  ASSERT_TRUE(prepare_data_folder(paths));
  EXPECT_TRUE(fs::is_empty(paths.downloads_dir));
  EXPECT_EQ(inode_of(paths.downloads_dir), downloads_before);
  EXPECT_TRUE(fs::is_empty(paths.transcode_dir));
  EXPECT_EQ(fs::status(paths.transcode_dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(test::read_text(outside / "kept.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(outside / "kept"));

  fs::remove(paths.transcode_dir);
  fs::create_directory_symlink(outside, paths.transcode_dir);
  ASSERT_TRUE(prepare_data_folder(paths));
  EXPECT_FALSE(fs::is_symlink(paths.transcode_dir));
  EXPECT_TRUE(fs::is_directory(paths.transcode_dir));
  EXPECT_TRUE(fs::is_empty(paths.transcode_dir));
  EXPECT_EQ(test::read_text(outside / "kept.txt"), "kept");
}

}  // namespace
}  // namespace ostrel::config
