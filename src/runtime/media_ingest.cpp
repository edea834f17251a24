// Sections: the library step, the watch folder, download registration.
#include "runtime/media_ingest.h"

#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "media_pipeline/log_target.h"
#include "platform/fs.h"
#include "runtime/log_target.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/utf8.h"

namespace ostrel::runtime {
namespace fs = std::filesystem;

namespace {

// Two paths naming the same folder, also through links or "..", or when one does not exist yet.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  const fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  const fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

// The debounce setting as a duration: a value below 0 or beyond a day is not meant; it falls
// back to the default with a warning.
std::chrono::nanoseconds watch_debounce(float seconds) {
  constexpr float kDefault = 2.0f;
  if (!std::isfinite(seconds) || seconds < 0.0f || seconds > 86'400.0f) {
    log::warn(kTarget, "Setting media_watch_debounce_seconds {} is out of range (0 to 86400); using {}",
              seconds, kDefault);
    seconds = kDefault;
  }
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::llround(static_cast<double>(seconds) * 1e9)));
}

}  // namespace

// ---- The library step ---------------------------------------------------------------------------

LibraryAddition add_to_media_library(const SharedStateHandle& state, content::ContentItem candidate) {
  return state.with_write([&](SharedState& s) {
    LibraryAddition out;
    if (const content::ContentItem* existing = content::find_duplicate_content(
            s.library, candidate.source_id, candidate.type, candidate.quality)) {
      out.item = *existing;
      return out;
    }
    // The append is made on a copy that replaces the library once it is saved, so a save that
    // fails leaves memory and file as they were.
    std::vector<content::ContentItem> library = s.library;
    library.push_back(candidate);
    if (auto saved = content::save_media_library(s.paths.data_dir, library); !saved) {
      out.item = std::move(candidate);
      out.save_error = std::move(saved.error());
      return out;
    }
    s.library = std::move(library);
    out.item = std::move(candidate);
    out.added = true;
    return out;
  });
}

// ---- The watch folder -------------------------------------------------------------------------

void ingest_watched_file(const fs::path& path, const WatchedIngest& captured, const SharedStateHandle& state,
                         std::stop_token stop) {
  auto item = media_pipeline::ingest_media_file(path, captured.media_dir, captured.thumbnails_dir,
                                                captured.ffmpeg, std::nullopt, false, std::move(stop));
  if (!item && item.error() == media_pipeline::kIngestStopped) {
    log::info(kTarget, "Folder watch: the ingest of {} was stopped by the shutdown", path.string());
    return;
  }
  if (!item) {
    log::warn(kTarget, "Folder watch ingest failed: {}", item.error());
    return;
  }
  LibraryAddition added = add_to_media_library(state, *item);
  if (added.added) return;
  media_pipeline::discard_ingested_files(*item);
  if (added.save_error)
    log::warn(kTarget, "Folder watch ingest failed: could not save the media library: {}", *added.save_error);
}

std::optional<media_pipeline::FolderWatcher> spawn_folder_watcher(const SharedStateHandle& state) {
  struct Captured {
    std::optional<fs::path> folder;
    float debounce_seconds = 2.0f;
    WatchedIngest ingest;
  };
  Captured c = state.with_read([](const SharedState& s) {
    Captured out;
    if (s.config.media_watch_directory) out.folder = fs::path(*s.config.media_watch_directory);
    out.debounce_seconds = s.config.media_watch_debounce_seconds;
    out.ingest = WatchedIngest{s.paths.media_dir, s.paths.thumbnails_dir, s.tools.ffmpeg};
    return out;
  });
  if (!c.folder) return std::nullopt;
  if (same_folder(*c.folder, c.ingest.media_dir) || same_folder(*c.folder, c.ingest.thumbnails_dir)) {
    log::warn(
        kTarget,
        "Folder watch: {} is the media folder or its thumbnails folder, where ingest writes its copies; "
        "not watching it",
        c.folder->string());
    return std::nullopt;
  }
  media_pipeline::FolderScan scan;
  scan.debounce = watch_debounce(c.debounce_seconds);
  auto watch = media_pipeline::start_folder_watch(
      *c.folder, scan, [captured = std::move(c.ingest), state](const fs::path& path, std::stop_token stop) {
        ingest_watched_file(path, captured, state, std::move(stop));
      });
  if (!watch) {
    log::debug(media_pipeline::kTarget, "Folder watch: {} cannot be watched: {}", c.folder->string(),
               watch.error());
    return std::nullopt;
  }
  return std::move(*watch);
}

// ---- Download registration ----------------------------------------------------------------------

std::optional<Uuid> register_downloaded_media(const fs::path& job_dir, const fs::path& media_dir,
                                              const std::string& url, const std::string& quality,
                                              const SharedStateHandle& state, bool loop,
                                              const PendingThumbnail& job_thumbnail) {
  std::error_code ec;
  const auto drop_made_thumbnail = [&] {
    if (!job_thumbnail) return;
    if (const auto made = job_thumbnail()) fs::remove(*made, ec);
  };
  const std::optional<fs::path> source = media_pipeline::find_download_media_file(job_dir);
  if (!source) {
    log::error(media_pipeline::kTarget, "No media file to register in {}", job_dir.string());
    drop_made_thumbnail();
    return std::nullopt;
  }

  const Uuid id = Uuid::new_v4();
  std::string ext = source->extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || util::lossy_utf8(ext) != ext) ext = "mp4";
  const fs::path moved = media_dir / (id.to_string() + "." + ext);
  std::uintmax_t size = fs::file_size(*source, ec);
  if (ec) size = 0;

  fs::rename(*source, moved, ec);
  if (ec) {
    std::error_code copy_ec;
    fs::copy_file(*source, moved, fs::copy_options::none, copy_ec);
    if (copy_ec) {
      log::error(media_pipeline::kTarget, "Failed to move downloaded file to media dir");
      drop_made_thumbnail();
      return std::nullopt;
    }
    fs::remove(*source, ec);
  }
  (void)platform::make_owner_only(moved);  // written by yt-dlp and ffmpeg with their own mode

  const auto [ffmpeg, thumbnails_dir] =
      state.with_read([](const SharedState& s) { return std::pair(s.tools.ffmpeg, s.paths.thumbnails_dir); });
  const bool video = media_pipeline::is_video_path(moved);
  // The thumbnail needs nothing of the probe: the two run at once (each mostly waits for its own
  // ffmpeg or ffprobe), and a refused file's thumbnail goes with it.
  std::optional<std::string> thumbnail;
  std::jthread thumbnailer;
  if (!job_thumbnail)
    thumbnailer =
        spawn_thread("ostrel-thumbnail", [&thumbnail, &moved, folder = thumbnails_dir, tool = ffmpeg] {
          thumbnail = media_pipeline::generate_video_thumbnail(moved, folder, tool);
        });
  auto probe = media_pipeline::probe_video_file(moved, video, ffmpeg, true);
  if (thumbnailer.joinable()) thumbnailer.join();
  if (job_thumbnail) thumbnail = job_thumbnail();
  if (!probe) {
    log::error(media_pipeline::kTarget, "Rejecting download {}: {}", moved.string(), probe.error());
    if (thumbnail) fs::remove(*thumbnail, ec);
    fs::remove(moved, ec);
    return std::nullopt;
  }

  content::ContentItem item;
  item.id = id;
  item.type = video ? content::ContentType::Video360 : content::ContentType::PanoramicImage;
  const std::string stem = source->stem().string();
  item.title = util::lossy_utf8(stem) == stem ? stem : "Downloaded";
  item.source_url = url;
  item.source_id = url;
  item.local_path = util::lossy_utf8(moved.string());
  item.thumbnail_path = std::move(thumbnail);
  item.file_size_bytes = size;
  item.duration_seconds = probe->duration_seconds;
  item.width = probe->width;
  item.height = probe->height;
  item.codec = probe->codec;
  item.quality = quality;
  item.loop = loop;
  item.added_at = UtcDateTime::now();

  LibraryAddition added = add_to_media_library(state, item);
  if (added.added) {
    log::info(media_pipeline::kTarget, "Registered downloaded content: {} \u2192 {}", url, moved.string());
    return id;
  }
  if (added.save_error) {
    media_pipeline::discard_ingested_files(item);
    log::error(media_pipeline::kTarget,
               "Could not register download {}: the media library could not be saved: {}", url,
               *added.save_error);
    return std::nullopt;
  }
  // The new copy goes back into the job folder, which is removed with it once the job's answer
  // is out; deleting a large file here would hold that answer back.
  fs::rename(moved, job_dir / moved.filename(), ec);
  if (ec) fs::remove(moved, ec);
  if (item.thumbnail_path) fs::remove(*item.thumbnail_path, ec);
  log::info(media_pipeline::kTarget, "Downloaded content already exists for {}; using existing item {}", url,
            added.item.id.to_string());
  return added.item.id;
}

}  // namespace ostrel::runtime
