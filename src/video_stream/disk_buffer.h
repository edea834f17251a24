// The compressed disk buffer: one downloaded copy of a remote video in the worker's private
// temporary folder, tracked by the `temp_*` and `preload_*` fields of `VideoStatus` (one slot).
// Seeks, restarts and later plays of the same address are served from the finished copy; a
// preload fills the slot before the video is played. Downloads run as the worker's jobs
// (WorkerJobs), which end with it; the queries answer from the status at once.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "video_stream/video_stream.h"
#include "video_stream/worker_jobs.h"

namespace ostrel::video_stream {

// True when the metadata of the file-system entry at `path` can be read.
bool entry_exists(const std::string& path);

// What a disk-buffer download carries into its thread.
struct DiskBufferJob {
  std::string source_url;
  std::filesystem::path ytdlp;
  std::filesystem::path temp_dir;
  std::optional<std::string> format_note;
  std::optional<std::string> format_id;
  std::optional<std::string> stereo_layout;
  std::optional<std::string> projection_hint;
  StatusCell status = StatusCell::make();
  // ffprobe, which measures the finished copy of a stream whose length is not known yet; none
  // leaves the length as it is.
  std::filesystem::path ffprobe{};
  std::vector<std::string> resolve_overrides{};  // test-only, see WorkerSetup
};

// What a preload carries into its thread.
struct PreloadJob {
  std::filesystem::path ytdlp;
  std::string source_url;
  std::filesystem::path ffmpeg;
  std::filesystem::path temp_dir;
  StatusCell status = StatusCell::make();
  std::vector<std::string> resolve_overrides{};  // test-only, see WorkerSetup
};

// Worker thread, once per stream start: starts the download of `job.source_url` unless the slot
// already holds its finished copy or is downloading it. A new download first cleans up the slot
// (deleting the previous copy). The download runs as one of `jobs`.
void start_disk_buffer(WorkerJobs& jobs, DiskBufferJob job);

// Body of the download job: publishes the finished file to the slot while the slot still names
// the job's address, else deletes it. A stream still playing without a known length gets the
// copy's, since its seeks are applied from the copy from then on. A stop request ends yt-dlp and
// leaves the slot without a copy and without a download in progress.
void download_disk_buffer(const DiskBufferJob& job, std::stop_token stop = {});

// Body of a preload job started by a running pass: resolves the format hints and the
// projection, downloads the file and takes the slot for it (deleting the copy it replaces).
void preload_video(const PreloadJob& job, std::stop_token stop = {});
// The same on the idle worker's own thread, which also logs the failed resolve and the result.
void preload_on_worker(const PreloadJob& job);

// The finished copy of `url`, when the slot holds one and its file is there; none otherwise.
std::optional<std::string> cached_disk_buffer_path(const StatusCell& status, const std::string& url);

// As cached_disk_buffer_path; without a copy it warns that the seek to `target_seconds` is
// ignored (never waiting for the download) and records "video.seek" / "cached_temp_missing".
std::optional<std::string> seek_in_disk_buffer(const StatusCell& status, const std::string& url,
                                               double target_seconds);

}  // namespace ostrel::video_stream
