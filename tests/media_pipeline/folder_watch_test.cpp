// The watch folder: which events make a file pending, the debounce rule of the scan, and the
// real inotify watch handing each settled file on once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "media_pipeline/media_pipeline.h"
#include "support/temp_dir.h"
#include "support/test_pictures.h"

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
  auto watch = start_folder_watch(folder, scan, [&](const fs::path& p, std::stop_token) {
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

  EXPECT_FALSE(start_folder_watch(tmp / "nowhere", scan, [](const fs::path&, std::stop_token) {}));
}

// The end of the watch (the shutdown) while a large picture is being ingested: the ingest is
// told to stop and ends at its next step instead of finishing the picture's copy and thumbnail
// (seconds under a sanitizer, past the shutdown watchdog), and leaves nothing behind.
TEST(FolderWatch, DroppingTheWatchStopsTheIngestInFlight) {
  test::TempDir tmp;
  const fs::path folder = tmp / "drop";
  fs::create_directories(folder);
  test::write_jpeg(tmp / "big.jpg", 4096, 2048);
  FolderScan scan;
  scan.debounce = 50ms;
  scan.interval = 20ms;
  std::promise<void> started;
  std::promise<expected<content::ContentItem, std::string>> outcome;
  std::optional<FolderWatcher> watch;
  {
    auto made = start_folder_watch(folder, scan, [&](const fs::path& p, std::stop_token stop) {
      started.set_value();
      // The stop arrives while this ingest is under way; waiting for it here makes every run
      // meet it at the same step.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      outcome.set_value(
          ingest_media_file(p, tmp / "media", tmp / "thumbs", std::nullopt, std::nullopt, false, stop));
    });
    ASSERT_TRUE(made) << made.error();
    watch.emplace(std::move(*made));
  }
  fs::copy_file(tmp / "big.jpg", folder / "pano.jpg");
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  watch.reset();  // asks the scan thread to stop and joins it
  auto result = outcome.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kIngestStopped);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(tmp / "media", ec) || fs::is_empty(tmp / "media"));
  EXPECT_TRUE(!fs::exists(tmp / "thumbs", ec) || fs::is_empty(tmp / "thumbs"));
  EXPECT_TRUE(fs::exists(folder / "pano.jpg"));  // the dropped file itself stays
}

}  // namespace
}  // namespace ostrel::media_pipeline
