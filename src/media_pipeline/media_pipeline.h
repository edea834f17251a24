// The media pipeline: media checks and ingest, download merging, the watch folder that takes
// new files into the library, download jobs, and YouTube search with its on-disk cache.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "content/content.h"
#include "platform/dir_watch.h"
#include "util/expected.h"

namespace ostrel::media_pipeline {

enum class MediaJobStatus {
  Queued = 0,
  Downloading = 1,
  Transcoding = 2,
  Complete = 3,
  Failed = 4,
  Cancelled = 5
};

struct MediaJob {
  std::string id;
  MediaJobStatus status = MediaJobStatus::Queued;
};

// ---- Media checks shared by the upload, the watch folder and downloads ---------------------------

// What a probe measured of a media file.
struct MediaProbe {
  std::optional<double> duration_seconds;  // seconds; always absent for pictures
  std::string quality;                     // resolution_label of the width
  std::optional<std::string> codec;        // ffprobe's codec_name; always absent for pictures
  std::uint32_t width = 0;                 // pixels, never 0
  std::uint32_t height = 0;                // pixels, never 0
  bool operator==(const MediaProbe&) const = default;
};

// By the lower-cased extension: webm, mp4, mkv, avi, mov.
bool is_video_path(const std::filesystem::path& path);
// jpg, jpeg, png, bmp, tiff, webp and the video extensions.
bool is_supported_media_path(const std::filesystem::path& path);
// "720p" up to 1280 pixels wide, "1080p" up to 1920, "4k" up to 3840, "8k" up to 7680, else "original".
std::string resolution_label(std::uint32_t width);
// True when any string anywhere in the value names a spherical projection ("spherical",
// "equirect", "equi", "mesh", "eac", "cubemap", "fisheye", "360"; any letter case): side data,
// stereo fields, tags and other texts count, members that hold numbers or times as text (time
// bases, frame rates, durations, sizes, bit rates, counts, dates) do not.
bool find_spherical_side_data(const nlohmann::json& value);
// A non-negative integer below 2^32, or a text of decimal digits (an optional "+") of that range.
std::optional<std::uint32_t> json_value_to_u32(const nlohmann::json& value);

// Measures a video with ffprobe (beside `ffmpeg`), or a picture from its header alone, and
// applies the projection room's rules: a video needs spherical projection metadata, and either
// needs an aspect ratio of about 2:1 unless `override_aspect_check`. Errors that callers map to
// API codes begin with FFMPEG_NOT_FOUND, MISSING_SPHERICAL_METADATA or ASPECT_RATIO_MISMATCH.
// Blocks while ffprobe runs.
[[nodiscard]] expected<MediaProbe, std::string> probe_video_file(
    const std::filesystem::path& source, bool is_video, const std::optional<std::filesystem::path>& ffmpeg,
    bool override_aspect_check);

// ---- Ingest: one media file becomes one library item ------------------------------------------

// The size of every thumbnail, in pixels.
inline constexpr std::uint32_t kThumbnailWidth = 512;
inline constexpr std::uint32_t kThumbnailHeight = 256;

// Makes "<thumbnails_dir>/<new uuid>.jpg" of a video (ffmpeg's picture one second in; needs
// `ffmpeg`) or a picture (stretched with Lanczos3, JPEG quality 75). Never fails: any problem
// gives no thumbnail. Blocks while ffmpeg runs; a picture's resize ends early (no thumbnail)
// once `stop` is stopped.
std::optional<std::string> generate_video_thumbnail(const std::filesystem::path& source,
                                                    const std::filesystem::path& thumbnails_dir,
                                                    const std::optional<std::filesystem::path>& ffmpeg,
                                                    std::stop_token stop = {});

// Probes the file and applies the room's rules (probe_video_file), fingerprints it (`source_id`,
// SHA-256 of the content) while copying it to "<media_dir>/<new id>.<extension as written>",
// and makes its thumbnail. The item is titled `title` when given, else by the file's stem. The
// library is not touched and the source is left where it is; a refused file is never copied.
// Blocks for the probe, the copy and the thumbnail: callers run it off the server thread and
// outside every lock. Once `stop` is stopped (the program is shutting down) it ends at the
// next step or copied MiB with kIngestStopped, leaving no copy or thumbnail behind.
[[nodiscard]] expected<content::ContentItem, std::string> ingest_media_file(
    const std::filesystem::path& source, const std::filesystem::path& media_dir,
    const std::filesystem::path& thumbnails_dir, const std::optional<std::filesystem::path>& ffmpeg,
    const std::optional<std::string>& title, bool override_aspect_check, std::stop_token stop = {});
inline constexpr std::string_view kIngestStopped = "the ingest was stopped";

// Removes an ingested item's copy and thumbnail (for an item that did not join the library).
void discard_ingested_files(const content::ContentItem& item);

// ---- Downloads: yt-dlp's job folder turned into one file ----------------------------------------

// True for yt-dlp's separately fetched format files: the name without its extension ends in
// ".f" and digits ("abc.f137.mp4"; not "abc.mp4").
bool is_format_part(const std::filesystem::path& path);

// Picks the largest file whose first stream is video and the largest whose first stream is
// audio (ffprobe beside `ffmpeg`) and copies their streams into "<job_dir>/merged_output.mp4"
// with the spherical metadata kept. Blocks while ffprobe and ffmpeg run.
[[nodiscard]] expected<void, std::string> merge_spherical_download(const std::filesystem::path& job_dir,
                                                                   const std::filesystem::path& ffmpeg);

// The file a download registers: merged_output.mp4 when it exists, else the largest supported
// media file of the folder that is not a format part; none when there is no such file.
std::optional<std::filesystem::path> find_download_media_file(const std::filesystem::path& job_dir);

// ---- The watch folder -----------------------------------------------------------------------------

// A file seen in the watch folder that has not settled yet.
struct PendingFile {
  std::uintmax_t size = 0;                      // bytes, as last seen
  std::chrono::steady_clock::time_point since;  // from when the file counts as unchanged
};

// The pending map, shared by the watcher's thread and the scan thread. `changed` wakes the scan
// when a file is added.
struct PendingFiles {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::map<std::filesystem::path, PendingFile> files;
};

struct FolderScan {
  std::chrono::nanoseconds debounce{std::chrono::seconds(2)};  // a file's size must stay this long
  std::chrono::milliseconds interval{500};                     // between looks while files are pending
};

// The watcher's callback, on its thread: a created or modified supported media file that is not
// pending yet becomes pending with its size and the current instant. Errors and other events
// are ignored.
void on_folder_watch_event(PendingFiles& pending,
                           const expected<platform::DirWatchEvent, std::string>& event);

// One look at the pending files: a vanished file is forgotten, a file whose size changed starts
// its timer again at `now`, and a file unchanged for at least the debounce leaves the map and is
// returned.
std::vector<std::filesystem::path> collect_settled_files(PendingFiles& pending,
                                                         std::chrono::nanoseconds debounce,
                                                         std::chrono::steady_clock::time_point now);

// The scan thread's body until `stop`: sleeps until a file is pending, then looks every interval
// and hands each settled file to `ingest_file`, one after another, with no lock held.
void run_folder_ingest(std::stop_token stop, const FolderScan& scan, PendingFiles& pending,
                       const std::function<void(const std::filesystem::path&, std::stop_token)>& ingest_file);

// The running watch of one folder (not its sub-folders): the watcher and the scan thread.
// Dropping it ends both: an ingest in progress is told to stop (its stop token) and ends at its
// next step, so that a shutdown never waits for a large picture's thumbnail.
class FolderWatcher {
 public:
  FolderWatcher(FolderWatcher&&) noexcept = default;
  FolderWatcher& operator=(FolderWatcher&&) = delete;
  ~FolderWatcher();

 private:
  FolderWatcher() = default;
  friend expected<FolderWatcher, std::string> start_folder_watch(
      const std::filesystem::path&, const FolderScan&,
      std::function<void(const std::filesystem::path&, std::stop_token)>);
  std::shared_ptr<PendingFiles> pending_;
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  std::jthread scan_;
};

// Starts watching `folder`; each settled file goes to `ingest_file` on the scan thread, with the
// scan's stop token. The error says why the folder cannot be watched.
[[nodiscard]] expected<FolderWatcher, std::string> start_folder_watch(
    const std::filesystem::path& folder, const FolderScan& scan,
    std::function<void(const std::filesystem::path&, std::stop_token)> ingest_file);

// One YouTube search hit; `video_id` identifies it.
struct YoutubeSearchResult {
  std::string video_id;
  std::string title;
  std::optional<double> duration_secs;  // seconds
  std::optional<std::uint64_t> view_count;
  std::optional<std::string> uploader;
  bool is_live = false;
};

// Cached searches by query key.
using SearchCache = std::map<std::string, std::vector<YoutubeSearchResult>>;

// The key a search is cached under: the query without surrounding white space, in lower case.
std::string search_query_key(const std::string& query);

// Every "*.json" file of the folder holding an object with a text "query" and a list "results"
// of search results; files that cannot be read or have another shape are skipped.
SearchCache load_search_cache(const std::filesystem::path& dir);

// Writes a finished search's results into the cache folder. Called on a thread of its own.
void write_search_results_cache(const std::filesystem::path& cache_dir, const std::string& query_key,
                                std::vector<YoutubeSearchResult> results);

}  // namespace ostrel::media_pipeline
