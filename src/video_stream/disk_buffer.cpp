// Sections: helpers; the start rule and the download; preload; the queries.
#include "video_stream/disk_buffer.h"

#include <cmath>
#include <system_error>
#include <tuple>

#include "diagnostics/diagnostics.h"
#include "util/log.h"
#include "util/panic.h"
#include "video_stream/log_target.h"
#include "video_stream/pipeline.h"
#include "video_stream/probe.h"
#include "video_stream/projection.h"
#include "video_stream/ytdlp.h"

namespace ostrel::video_stream {
namespace fs = std::filesystem;

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::optional<std::uint64_t> file_size_of(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The length of a stream that plays without one (a direct file address whose page gave none),
// measured on its finished copy.
void note_copy_duration(const DiskBufferJob& job, const std::string& path) {
  if (job.ffprobe.empty()) return;
  const auto wanted = [&](const VideoStatus& s) {
    return s.webpage_url && *s.webpage_url == job.source_url && !s.duration_secs && !s.is_live;
  };
  if (!job.status.with_read(wanted)) return;
  auto input = tool_args::MediaInput::check(path);
  if (!input) return;
  const auto duration = probe_media_duration(job.ffprobe, *input);
  if (!duration || !std::isfinite(*duration) || *duration <= 0.0) return;
  job.status.with_write([&](VideoStatus& s) {
    if (wanted(s)) s.duration_secs = *duration;
  });
  log::info(kTarget, "Stream length taken from its compressed disk buffer: {:.2f}s", *duration);
}

}  // namespace

bool entry_exists(const std::string& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// ---- The start rule and the download --------------------------------------------------------------

void start_disk_buffer(WorkerJobs& jobs, DiskBufferJob job) {
  const auto [same, path, in_progress] = job.status.with_read([&](const VideoStatus& s) {
    const bool same_url = s.temp_source_url && *s.temp_source_url == job.source_url;
    return std::tuple{same_url, s.temp_file_path, s.temp_download_in_progress};
  });
  if (same && ((path && entry_exists(*path)) || in_progress)) return;

  cleanup_temp_file(job.status);
  job.status.with_write([&](VideoStatus& s) {
    s.temp_source_url = job.source_url;
    s.temp_download_in_progress = true;
    s.temp_file_size_bytes = 0;
    s.temp_file_path.reset();
    s.preload_format_note = job.format_note;
    s.preload_format_id = job.format_id;
    s.preload_stereo_layout = job.stereo_layout;
    s.preload_projection_hint = job.projection_hint;
  });
  diagnostics::record_diagnostic_event("video.buffer", "download_start",
                                       {{"source_url", job.source_url},
                                        {"format_note", text_or_null(job.format_note)},
                                        {"format_id", text_or_null(job.format_id)},
                                        {"stereo_layout", text_or_null(job.stereo_layout)},
                                        {"projection_hint", text_or_null(job.projection_hint)}});
  jobs.start("video-buffer",
             [job = std::move(job)](std::stop_token stop) { download_disk_buffer(job, stop); });
}

void download_disk_buffer(const DiskBufferJob& job, std::stop_token stop) {
  log::info(kTarget, "Starting compressed disk buffer for video: {}", job.source_url);
  auto downloaded =
      download_with_ytdlp(job.ytdlp, job.source_url, job.temp_dir, job.resolve_overrides, std::move(stop));
  if (!downloaded && downloaded.error() == kDownloadStopped) {
    job.status.with_write([&](VideoStatus& s) {
      if (s.temp_source_url && *s.temp_source_url == job.source_url) s.temp_download_in_progress = false;
    });
    log::info(kTarget, "Compressed disk buffer of {} stopped with its video worker", job.source_url);
    return;
  }
  if (!downloaded) {
    job.status.with_write([&](VideoStatus& s) {
      if (s.temp_source_url && *s.temp_source_url == job.source_url) s.temp_download_in_progress = false;
      log::warn(kTarget, "Compressed disk buffer failed for {}: {}", job.source_url, downloaded.error());
      diagnostics::record_diagnostic_event("video.buffer", "download_failed",
                                           {{"source_url", job.source_url}, {"error", downloaded.error()}});
    });
    return;
  }
  const std::string& path = *downloaded;
  const std::uint64_t size = file_size_of(path).value_or(0);
  const bool published = job.status.with_write([&](VideoStatus& s) {
    if (!s.temp_source_url || *s.temp_source_url != job.source_url) return false;
    s.temp_file_path = path;
    s.temp_file_size_bytes = size;
    s.temp_download_in_progress = false;
    s.preload_format_note = job.format_note;
    s.preload_format_id = job.format_id;
    s.preload_stereo_layout = job.stereo_layout;
    s.preload_projection_hint = job.projection_hint;
    log::info(kTarget, "Compressed disk buffer ready: {} ({} bytes)", path, size);
    diagnostics::record_diagnostic_event(
        "video.buffer", "download_ready",
        {{"source_url", job.source_url}, {"temp_path", path}, {"size_bytes", size}});
    return true;
  });
  // A newer stream start or a clean-up took the slot meanwhile: this job's own file goes.
  if (!published) {
    remove_quietly(path);
    log::info(kTarget, "Discarded compressed disk buffer of {}: a newer stream took its place",
              job.source_url);
    return;
  }
  note_copy_duration(job, path);
}

// ---- Preload ----------------------------------------------------------------------------------------

namespace {

void run_preload(const PreloadJob& job, bool on_worker, std::stop_token stop) {
  if (auto allowed = check_stream_address(job.source_url, job.resolve_overrides); !allowed) {
    log::error(kTarget, "Failed to preload video {}: {}", job.source_url, allowed.error());
    return;
  }
  auto egress = open_stream_egress(job.resolve_overrides);
  if (!egress) {
    log::error(kTarget, "Failed to preload video {}: {}", job.source_url, egress.error());
    return;
  }
  std::optional<std::string> note, id, layout, hint;
  auto resolved =
      resolve_stream_url(job.ytdlp, job.source_url, egress->proxy_url(), kYtdlpQueryTimeLimit, stop);
  if (stop.stop_requested()) return;
  if (resolved) {
    if (auto allowed = check_stream_addresses(*resolved, job.resolve_overrides); !allowed) {
      log::error(kTarget, "Failed to preload video {}: {}", job.source_url, allowed.error());
      return;
    }
    note = resolved->format_note;
    id = resolved->format_id;
    layout = resolved->stereo_layout;
    const tool_args::EgressRoute route(egress->proxy_url());
    hint = resolve_local_projection(job.ffmpeg, resolved->video_url, note, id, layout);
  } else if (egress->first_refusal()) {
    log::error(kTarget, "Failed to preload video {}: {}", job.source_url, stream_failure(*egress, ""));
    return;
  } else if (on_worker) {
    log::warn(kTarget, "Could not resolve format metadata for preload: {}", job.source_url);
  }
  auto downloaded =
      download_with_ytdlp(job.ytdlp, job.source_url, job.temp_dir, job.resolve_overrides, std::move(stop));
  if (!downloaded) {
    if (downloaded.error() == kDownloadStopped) return;
    log::error(kTarget, "Failed to preload video {}: {}", job.source_url, downloaded.error());
    return;
  }
  const std::string& path = *downloaded;
  const auto size = file_size_of(path);
  std::optional<std::string> replaced;
  const std::uint64_t stored_size = job.status.with_write([&](VideoStatus& s) {
    if (s.temp_file_path && *s.temp_file_path != path) replaced = s.temp_file_path;
    s.temp_file_path = path;
    s.temp_source_url = job.source_url;
    s.temp_download_in_progress = false;
    s.preload_format_note = note;
    s.preload_format_id = id;
    s.preload_stereo_layout = layout;
    s.preload_projection_hint = hint;
    if (size) s.temp_file_size_bytes = *size;
    return s.temp_file_size_bytes;
  });
  // The slot tracks one copy: the one it tracked before is no one's now.
  if (replaced && entry_exists(*replaced)) {
    std::error_code ec;
    if (fs::remove(*replaced, ec))
      log::info(kTarget, "Cleaned up temp file: {}", *replaced);
    else if (ec)
      log::warn(kTarget, "Failed to clean up temp file {}: {}", *replaced, ec.message());
  }
  if (on_worker)
    log::info(kTarget,
              "Preloaded video to: {} ({} bytes, format_note={}, format_id={}, stereo_layout={}, "
              "projection_hint={})",
              path, stored_size, debug_optional(note), debug_optional(id), debug_optional(layout),
              debug_optional(hint));
}

}  // namespace

void preload_video(const PreloadJob& job, std::stop_token stop) { run_preload(job, false, std::move(stop)); }
void preload_on_worker(const PreloadJob& job) { run_preload(job, true, {}); }

// ---- The queries --------------------------------------------------------------------------------------

std::optional<std::string> cached_disk_buffer_path(const StatusCell& status, const std::string& url) {
  auto path = status.with_read([&](const VideoStatus& s) -> std::optional<std::string> {
    if (!s.temp_source_url || *s.temp_source_url != url || s.temp_download_in_progress) return std::nullopt;
    return s.temp_file_path;
  });
  // The file is looked at after the lock is released.
  if (!path || !entry_exists(*path)) return std::nullopt;
  return path;
}

std::optional<std::string> seek_in_disk_buffer(const StatusCell& status, const std::string& url,
                                               double target_seconds) {
  if (auto path = cached_disk_buffer_path(status, url)) return path;
  log::warn(kTarget,
            "Compressed disk buffer not ready; ignoring seek to {:.2f}s instead of blocking video worker",
            target_seconds);
  diagnostics::record_diagnostic_event("video.seek", "cached_temp_missing",
                                       {{"url", url}, {"target_seconds", json::f64_value(target_seconds)}});
  return std::nullopt;
}

}  // namespace ostrel::video_stream
