// The watch folder: which events make a file pending, the debounce rule of the scan, and the
// real inotify watch handing each settled file on once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "media_pipeline/media_pipeline.h"
#include "support/temp_dir.h"

namespace ostrel::media_pipeline {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DirWatchEvent;
using platform::DirWatchEventKind;

void write_size(const fs::path& file, std::size_t bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(bytes, 'x');
}

TEST(FolderWatch, EventsMakeSupportedFilesPendingOnce) {
  test::TempDir tmp;
  for (const char* name : {"a.jpg", "b.gif", "c.tif", "d.txt", "e.MP4"}) write_size(tmp / name, 10);
  fs::create_directories(tmp / "folder.png");
  PendingFiles pending;
  const auto event = [&](DirWatchEventKind kind, std::vector<fs::path> paths) {
    on_folder_watch_event(pending, DirWatchEvent{kind, std::move(paths)});
  };
  event(DirWatchEventKind::Created, {tmp / "a.jpg", tmp / "b.gif", tmp / "c.tif", tmp / "d.txt"});
  event(DirWatchEventKind::Modified, {tmp / "e.MP4", tmp / "folder.png", tmp / "missing.png"});
  event(DirWatchEventKind::Other, {tmp / "x.jpg"});
  on_folder_watch_event(pending, unexpected(std::string("lost events")));
  ASSERT_EQ(pending.files.size(), 2u);
  EXPECT_TRUE(pending.files.contains(tmp / "a.jpg"));
  EXPECT_TRUE(pending.files.contains(tmp / "e.MP4"));

  // A later event does not restart a pending file's timer.
  const auto first = pending.files.at(tmp / "a.jpg").since;
  write_size(tmp / "a.jpg", 20);
  event(DirWatchEventKind::Modified, {tmp / "a.jpg"});
  EXPECT_EQ(pending.files.at(tmp / "a.jpg").since, first);
  EXPECT_EQ(pending.files.at(tmp / "a.jpg").size, 10u);
}

TEST(FolderWatch, ScanHandsOnFilesOnlyOnceTheirSizeHeldForTheDebounce) {
  test::TempDir tmp;
  const auto t0 = std::chrono::steady_clock::now();
  PendingFiles pending;
  write_size(tmp / "still.jpg", 5);
  write_size(tmp / "growing.jpg", 5);
  write_size(tmp / "deleted.jpg", 5);
  for (const char* name : {"still.jpg", "growing.jpg", "deleted.jpg"}) pending.files[tmp / name] = {5, t0};

  fs::remove(tmp / "deleted.jpg");
  write_size(tmp / "growing.jpg", 50);
  EXPECT_TRUE(collect_settled_files(pending, 2s, t0 + 1s).empty());
  EXPECT_FALSE(pending.files.contains(tmp / "deleted.jpg"));
  EXPECT_EQ(pending.files.at(tmp / "growing.jpg").since, t0 + 1s);

  // At 2 s the still file has held its size for the debounce; the growing one restarted at 1 s.
  EXPECT_EQ(collect_settled_files(pending, 2s, t0 + 2s), std::vector<fs::path>{tmp / "still.jpg"});
  write_size(tmp / "growing.jpg", 80);
  EXPECT_TRUE(collect_settled_files(pending, 2s, t0 + 3500ms).empty());
  EXPECT_TRUE(collect_settled_files(pending, 2s, t0 + 5s).empty());
  EXPECT_EQ(collect_settled_files(pending, 2s, t0 + 5500ms), std::vector<fs::path>{tmp / "growing.jpg"});
  EXPECT_TRUE(pending.files.empty());
}

TEST(FolderWatch, RealWatchIngestsSettledFilesOfTheFolderOnly) {
  test::TempDir tmp;
  const fs::path folder = tmp / "drop";
  fs::create_directories(folder / "sub");
  std::mutex mutex;
  std::condition_variable seen_cv;
  std::vector<fs::path> seen;
  FolderScan scan;
  scan.debounce = 300ms;
  scan.interval = 50ms;
  auto watch = start_folder_watch(folder, scan, [&](const fs::path& p) {
    std::lock_guard lock(mutex);
    seen.push_back(p);
    seen_cv.notify_all();
  });
  ASSERT_TRUE(watch) << watch.error();

  write_size(folder / "sub" / "inner.jpg", 100);
  write_size(folder / "skip.gif", 100);
  write_size(folder / "pano.jpg", 100);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen_cv.wait_for(lock, 20s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<fs::path>{folder / "pano.jpg"});
  }
  // A file written again after it was taken is pending again; nothing else arrives.
  write_size(folder / "pano.jpg", 200);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(seen_cv.wait_for(lock, 20s, [&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<fs::path>{folder / "pano.jpg", folder / "pano.jpg"}));

  EXPECT_FALSE(start_folder_watch(tmp / "nowhere", scan, [](const fs::path&) {}));
}

}  // namespace
}  // namespace ostrel::media_pipeline
