// The watch folder's two halves: the watcher's events fill the pending map, and the scan thread
// hands on each file once its size has stayed the same for the debounce time. The scan thread
// sleeps until a file is pending and looks again only while one is.
#include <fmt/format.h>

#include "media_pipeline/log_target.h"
#include "media_pipeline/media_pipeline.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::media_pipeline {
namespace fs = std::filesystem;

namespace {}  // namespace

void on_folder_watch_event(PendingFiles& pending,
                           const expected<platform::DirWatchEvent, std::string>& event) {
  if (!event) return;
  if (event->kind != platform::DirWatchEventKind::Created &&
      event->kind != platform::DirWatchEventKind::Modified)
    return;
  for (const fs::path& path : event->paths) {
    if (!is_supported_media_path(path)) continue;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) continue;
    bool added = false;
    {
      std::lock_guard lock(pending.mutex);
      // A pending file keeps its timer: later events do not restart it (the scan does, when it
      // sees the size change).
      added = pending.files.try_emplace(path, PendingFile{size, std::chrono::steady_clock::now()}).second;
    }
    if (added) pending.changed.notify_all();
  }
}

std::vector<fs::path> collect_settled_files(PendingFiles& pending, std::chrono::nanoseconds debounce,
                                            std::chrono::steady_clock::time_point now) {
  std::vector<fs::path> settled;
  std::lock_guard lock(pending.mutex);
  for (auto it = pending.files.begin(); it != pending.files.end();) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(it->first, ec);
    if (ec) {
      it = pending.files.erase(it);  // deleted or moved away before it settled
      continue;
    }
    if (size != it->second.size) {
      it->second = PendingFile{size, now};
    } else if (now - it->second.since >= debounce) {
      settled.push_back(it->first);
      it = pending.files.erase(it);
      continue;
    }
    ++it;
  }
  return settled;
}

void run_folder_ingest(std::stop_token stop, const FolderScan& scan, PendingFiles& pending,
                       const std::function<void(const fs::path&, std::stop_token)>& ingest_file) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(pending.mutex);
      // Nothing pending: sleep until the watcher adds a file. Otherwise wait one scan interval.
      pending.changed.wait(lock, stop, [&] { return !pending.files.empty(); });
      if (stop.stop_requested()) return;
      pending.changed.wait_for(lock, stop, scan.interval, [] { return false; });
      if (stop.stop_requested()) return;
    }
    for (const fs::path& path :
         collect_settled_files(pending, scan.debounce, std::chrono::steady_clock::now())) {
      if (stop.stop_requested()) return;
      log::info(kTarget, "Folder watch: ingesting {}", path.string());
      ingest_file(path, stop);
    }
  }
}

expected<FolderWatcher, std::string> start_folder_watch(
    const fs::path& folder, const FolderScan& scan,
    std::function<void(const fs::path&, std::stop_token)> ingest_file) {
  FolderWatcher w;
  w.pending_ = std::make_shared<PendingFiles>();
  auto watcher = platform::DirectoryWatcher::watch(
      folder, [pending = w.pending_](const expected<platform::DirWatchEvent, std::string>& event) {
        on_folder_watch_event(*pending, event);
      });
  if (!watcher) return unexpected(std::move(watcher.error()));
  w.watcher_ = std::move(*watcher);
  w.scan_ = spawn_thread("ostrel-folder-watch",
                         [pending = w.pending_, scan, ingest = std::move(ingest_file)](std::stop_token st) {
                           run_folder_ingest(st, scan, *pending, ingest);
                         });
  return w;
}

FolderWatcher::~FolderWatcher() {
  // The watch goes first, so no event arrives for a scan that is ending; the scan thread then
  // stops the ingest it is in (if any) at its next step and ends.
  watcher_.reset();
  if (scan_.joinable()) {
    scan_.request_stop();
    scan_.join();
  }
}

}  // namespace ostrel::media_pipeline
