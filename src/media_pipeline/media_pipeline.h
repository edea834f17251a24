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
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "content/content.h"
#include "json/json.h"
#include "platform/dir_watch.h"
#include "util/expected.h"
#include "util/rfc3339.h"
#include "util/unicode_case.h"
#include "util/uuid.h"

namespace ostrel::media_pipeline {

// ---- Download jobs ---------------------------------------------------------------------------------

// Stored in this order; written as the lower-case word.
enum class MediaJobStatus {
  Queued = 0,
  Downloading = 1,
  Transcoding = 2,  // declared; no step of a job enters it
  Complete = 3,
  Failed = 4,
  Cancelled = 5
};

// "queued", "downloading", "transcoding", "complete", "failed", "cancelled".
std::string_view media_job_status_name(MediaJobStatus status);
// Queued, downloading or transcoding: a job that cancellation and shutdown still turn into cancelled.
bool is_active(MediaJobStatus status);

// One download job, in the download job list `SharedState::media_jobs`. Appended by the download
// routes on the server thread; afterwards written only by its job's thread (status, progress,
// error, content id) and by the cancel route and shutdown (status cancelled), each under the
// list's own lock. Never saved.
struct MediaJob {
  Uuid id;
  std::string source_url;  // exactly as the caller gave it
  MediaJobStatus status = MediaJobStatus::Queued;
  // 0 at creation, rising while an attempt downloads (25 x n at the start of attempt n + 1),
  // 100 when complete, 0 again when failed.
  double progress_percent = 0.0;
  std::optional<std::string> error_message;
  std::optional<Uuid> content_id;  // the library item made or reused, set when complete
  UtcDateTime created_at;
  UtcDateTime updated_at;                // the last change of status, progress or error
  std::optional<std::string> file_path;  // no step sets it
  bool operator==(const MediaJob&) const = default;
};

// A new queued job for `url`: a random id, progress 0, `created_at` and then `updated_at` from
// two readings of the clock.
MediaJob new_media_job(std::string url);

// The job's JSON: the nine members in the record's order, absent values as null,
// `progress_percent` with a fraction (25.0), times as UTC with "Z".
std::string serialize_download_job(const MediaJob& job);
// The same members as a generic JSON value (whose members are written sorted by name).
nlohmann::json download_job_value(const MediaJob& job);

// yt-dlp's format selector for a quality text, compared exactly: "1080p" and "4k" cap the height
// at 1080 and 2160 rows; any other text takes the best video and sound there are.
std::string select_download_format(std::string_view quality);

// Where a job's download stands while yt-dlp runs, from yt-dlp's progress lines.
//
// While attempt n + 1 downloads, the percentage is 25n + (95 - 25n) f, with f the bytes received
// over the bytes announced so far by the attempt's files (a file's total, else its estimate); it
// never falls within an attempt and stays at 25n until some file announces a size.
class DownloadProgress {
 public:
  explicit DownloadProgress(unsigned attempts_made) : attempts_made_(attempts_made) {}
  // One line of yt-dlp's standard output (without its line end). True when the percentage rose.
  bool feed_line(std::string_view line);
  double percent() const { return percent_; }
  // The destinations yt-dlp may have finished since the last call, by its lines: a file once the
  // next one starts, or once its count reached its size. yt-dlp writes a file under a ".part"
  // name and gives it its own name when it is whole, so the caller takes a destination as
  // finished only when a file of that name exists. A destination may come more than once.
  std::vector<std::string> take_finished_destinations();

 private:
  struct File {
    double received = 0;
    double announced = 0;
  };
  unsigned attempts_made_;
  std::string destination_;  // of the file yt-dlp writes now, from its last destination line
  std::vector<std::string> finished_;
  std::vector<File> files_;
  bool new_file_next_ = true;  // the next progress line starts a file
  double percent_ = static_cast<double>(25 * attempts_made_);
};

// ---- One yt-dlp download run ------------------------------------------------------------------------

// The time of the download jobs: the retry waits and the pace of the progress updates. Tests
// hand in their own to see and cut the waits short.
class JobClock {
 public:
  virtual ~JobClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits `delay` on `woken` (with `lock` held on entry and exit) or until `stop()` is true;
  // the result of `stop()` at the end.
  virtual bool wait(std::condition_variable_any& woken, std::unique_lock<std::mutex>& lock,
                    std::chrono::milliseconds delay, const std::function<bool()>& stop) = 0;
};
// The steady clock of this machine.
std::shared_ptr<JobClock> system_job_clock();

// Stops a job's running yt-dlp and everything it started, from any thread; wakes the job's
// waits. Shared between the job's thread, the cancel route and shutdown.
class DownloadStop {
 public:
  // Called from any thread. Marks the run stopped, ends the running yt-dlp's process group (at
  // most once per process; never after it was reaped) and wakes every wait of the job.
  void stop();
  bool stopped() const;
  // Job thread. Waits up to `delay` on `clock`, or less when stopped; true when stopped.
  bool wait(JobClock& clock, std::chrono::milliseconds delay);

  // Job thread. Names how to end the yt-dlp process that now runs; false (and nothing kept)
  // when the run was stopped already, so the caller ends it itself.
  bool set_running(std::function<void()> kill);
  // Job thread. The process named by set_running was reaped.
  void clear_running();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any woken_;
  bool stopped_ = false;
  std::function<void()> kill_running_;  // set while a yt-dlp process runs
};

// What one yt-dlp run came to.
struct YtdlpRunOutcome {
  enum class Kind {
    SpawnFailed,  // the system refused to start it; `reason` is the system's text
    WaitFailed,   // reading its output or status failed; `reason` is the system's text
    Failed,       // it ended without success; `reason` is its standard error (last 64 KiB)
    Succeeded,
    Stopped,  // stopped through DownloadStop (then reaped)
  };
  Kind kind = Kind::Succeeded;
  std::string reason;
};

// yt-dlp's download arguments for `selector`, `output_template` and `url` through the egress
// filter at `proxy`, with the progress lines DownloadProgress reads ("--newline" and
// "--progress-template" ahead of "--").
std::vector<std::string> ytdlp_download_with_progress(std::string_view selector,
                                                      const std::filesystem::path& output_template,
                                                      std::string_view url, std::string_view proxy);

// Job thread. Runs yt-dlp in a process group of its own, reads its standard output as it comes
// (each line to `on_line`, nothing kept) and keeps the last 64 KiB of its standard error; a
// `stop` ends the group, and the run returns only once yt-dlp is reaped.
YtdlpRunOutcome run_ytdlp_download(const std::filesystem::path& ytdlp, const std::vector<std::string>& args,
                                   DownloadStop& stop, const std::function<void(std::string_view)>& on_line);

// Every job's DownloadStop while its thread runs, for the cancel route and shutdown. The job
// threads are counted so that shutdown can wait for them to end. Held by shared_ptr only (each
// job thread keeps it alive): make it with std::make_shared.
class DownloadRuns : public std::enable_shared_from_this<DownloadRuns> {
 public:
  explicit DownloadRuns(std::shared_ptr<JobClock> clock = system_job_clock()) : clock_(std::move(clock)) {}
  JobClock& clock() const { return *clock_; }

  // Called from any thread. Starts `body` on a thread of its own with the job's stop handle;
  // the entry goes when the body returns.
  void start(const Uuid& job, std::function<void(DownloadStop&)> body);
  // Called from any thread. Stops the job's run when it has one.
  void stop(const Uuid& job);
  // Called from any thread. Stops every run.
  void stop_all();
  // Called from any thread. Waits until no job thread runs, at most `limit`; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);
  std::size_t running() const;

 private:
  std::shared_ptr<JobClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<Uuid, std::shared_ptr<DownloadStop>> runs_;
  std::size_t threads_ = 0;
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
// A source its caller gives up (an upload's temporary file): its SHA-256 digest was taken while
// it was written, as 64 lower-case hexadecimal digits. The ingest moves it into the media folder
// when both are on one file system, rather than reading it again, so the source may be gone
// afterwards, whatever the outcome. Its thumbnail is made from it while it is probed (on a thread
// of the ingest's own), not after the copy. Anything else is as above.
struct HandedOverSource {
  std::filesystem::path path;
  std::string sha256_hex;
};
[[nodiscard]] expected<content::ContentItem, std::string> ingest_media_file(
    const HandedOverSource& source, const std::filesystem::path& media_dir,
    const std::filesystem::path& thumbnails_dir, const std::optional<std::filesystem::path>& ffmpeg,
    const std::optional<std::string>& title, bool override_aspect_check, std::stop_token stop = {});
inline constexpr std::string_view kIngestStopped = "the ingest was stopped";

// Removes an ingested item's copy and thumbnail (for an item that did not join the library).
void discard_ingested_files(const content::ContentItem& item);

// ---- Downloads: yt-dlp's job folder turned into one file ----------------------------------------

// True for yt-dlp's separately fetched format files: the name without its extension ends in
// ".f" and digits ("abc.f137.mp4"; not "abc.mp4").
bool is_format_part(const std::filesystem::path& path);

// The files of a finished download that hold its picture and its sound.
struct DownloadStreams {
  std::filesystem::path video;
  std::optional<std::filesystem::path> audio;
};

// What ffprobe said of the first stream of one file of a job folder, with the file's size and
// time of change when it was asked: the answer stands for the file while both are unchanged.
struct FileStreamKind {
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::filesystem::file_time_type changed{};
  std::string kind;  // "video", "audio", another kind, or empty: ffprobe failed or found none
};

// The size and time of change of a regular file (not a link); none when they cannot be read.
std::optional<FileStreamKind> stamp_file(const std::filesystem::path& path);

// Asks ffprobe beside `ffmpeg` for the first stream's kind of a stamped file. The error is the
// text that ends the merge (ffprobe cannot be started, or its answer is not JSON).
[[nodiscard]] expected<FileStreamKind, std::string> probe_stream_kind(FileStreamKind file,
                                                                      const std::filesystem::path& ffmpeg);

// Picks the largest file whose first stream is video and the largest whose first stream is
// audio (ffprobe beside `ffmpeg`). Blocks while ffprobe runs. `kinds` may hold answers asked
// before (while yt-dlp still ran): those of files unchanged since are taken as they are. It is
// left holding the kind of every candidate file of the folder.
[[nodiscard]] expected<DownloadStreams, std::string> pick_download_streams(
    const std::filesystem::path& job_dir, const std::filesystem::path& ffmpeg,
    std::vector<FileStreamKind>& kinds);
[[nodiscard]] expected<DownloadStreams, std::string> pick_download_streams(
    const std::filesystem::path& job_dir, const std::filesystem::path& ffmpeg);

// True when a thumbnail made from `source` shows the picture of the picked `video` file: the
// same file, or yt-dlp's own merge of the video id ("abc.mp4") when `source` is the one format
// file of that id whose first stream is video ("abc.f137.mp4"), by `kinds`.
bool shows_same_picture(const std::filesystem::path& source, const std::filesystem::path& video,
                        const std::vector<FileStreamKind>& kinds);

// Copies the picked streams into "<job_dir>/merged_output.mp4" with the spherical metadata kept.
// Blocks while ffmpeg runs.
[[nodiscard]] expected<void, std::string> merge_download_streams(const std::filesystem::path& job_dir,
                                                                 const DownloadStreams& streams,
                                                                 const std::filesystem::path& ffmpeg);

// The two above in turn.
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

// ---- YouTube search --------------------------------------------------------------------------------

// One YouTube search hit; `video_id` identifies it. Plain values, copied freely.
struct YoutubeSearchResult {
  std::string video_id;
  std::string title;
  std::optional<std::uint32_t> duration_secs;  // whole seconds
  std::optional<std::uint64_t> view_count;
  std::optional<std::string> uploader;
  bool is_live = false;  // written only when true
  bool operator==(const YoutubeSearchResult&) const = default;
};

// The result as a generic JSON object (keys sorted by name), absent fields and a false
// `is_live` left out.
nlohmann::json youtube_result_value(const YoutubeSearchResult& result);

// One yt-dlp entry as a result: an object with a string "id", else none. "title" falls back to
// "Unknown", "duration" (any number) is clamped to 0..2^32-1 and cut to whole seconds,
// "view_count" counts only as a non-negative integer, "uploader" falls back to "channel", and
// only "is_live": true marks a live video.
std::optional<YoutubeSearchResult> parse_youtube_search_entry(const nlohmann::json& entry);

// Full Unicode lower case (util/unicode_case.h), as the search compares queries.
using util::unicode_lower;

// Appends `candidate` (as it came, untrimmed) unless its trimmed, lower-cased form is empty or
// equals one of the stored variants lower-cased (but not trimmed).
void push_query_variant(std::vector<std::string>& variants, std::string candidate);
// The variants one search runs, the query first: the query alone when it holds "360", else the
// query and, unless it holds "vr", six forms with 360 and virtual-reality words.
std::vector<std::string> build_query_variants(std::string_view query);

// The search-results page of one variant on `web_host`, with the site's 360 filter.
std::string youtube_search_url(std::string_view variant, std::string_view web_host);
// The watch page of a video id on `web_host`, the id percent-encoded as a query value.
std::string youtube_watch_url(std::string_view video_id, std::string_view web_host);

// How long a search waits for the next line of its processes: before the first result and after it.
struct YoutubeSearchTimings {
  std::chrono::milliseconds first{14'000};
  std::chrono::milliseconds more{2'000};
};

// Where a search's results go: each result as it is found, then the end. Both are called on
// the search thread; a receiver that has gone simply drops them.
struct YoutubeSearchSink {
  std::function<void(YoutubeSearchResult)> deliver;
  std::function<void()> done;
};

// What one search needs; owned by its search thread.
struct YoutubeSearchJob {
  std::string query;                   // trimmed by the caller
  std::set<std::string> excluded_ids;  // never returned; every returned id joins it
  std::filesystem::path ytdlp_path;
  std::size_t limit = 50;  // the most results to deliver
  std::string web_host = std::string(config::kDefaultYoutubeWebHost);
  YoutubeSearchTimings timings;
  YoutubeSearchSink sink;
  std::stop_token stop;  // a stop ends the search at once, as a time-out would (without its log)
};

// The body of a search thread: one yt-dlp process per variant side by side, their JSON lines
// read as they come, each new result handed to the sink, until the limit, the end of every
// process's output or a wait that runs out; then every process is killed and reaped and the
// sink told done.
void run_youtube_search(YoutubeSearchJob job);

// One search for the control API, blocking the calling thread: the limit clamped to 1..50, the
// query trimmed, the search on a thread of its own; the results in delivery order once the limit
// is reached or the search ends (possibly none). A stop returns what was found so far and ends
// the search. Throws only when the search thread cannot start.
std::vector<YoutubeSearchResult> youtube_parallel_search_task(
    const std::filesystem::path& ytdlp, std::string_view query, std::set<std::string> excluded_ids,
    std::size_t limit, std::string web_host, std::stop_token stop = {}, YoutubeSearchTimings timings = {});

// Cached searches by query key.
using SearchCache = std::map<std::string, std::vector<YoutubeSearchResult>>;

// The key a search is cached under: the query without surrounding Unicode white space, in lower
// case (unicode_lower).
std::string search_query_key(const std::string& query);

// The file a query's results are cached in: the SHA-256 of the query's bytes in lower-case hex,
// then ".json".
std::filesystem::path search_cache_file(const std::filesystem::path& cache_dir, std::string_view query_key);

// Every "*.json" file of the folder holding an object with a text "query" and a list "results"
// of search results; files that cannot be read or have another shape are skipped.
SearchCache load_search_cache(const std::filesystem::path& dir);

// The most cache files the folder keeps.
inline constexpr std::size_t kMaxSearchCacheFiles = 100;

// Writes a finished search's results into the cache folder as compact JSON {"query","results"}
// (through a temporary file renamed over the target), then deletes the oldest ".json" files
// beyond kMaxSearchCacheFiles. Reports nothing: a folder that cannot be written is left as it is.
// Called on a thread of its own.
void write_search_results_cache(const std::filesystem::path& cache_dir, const std::string& query_key,
                                std::vector<YoutubeSearchResult> results);

}  // namespace ostrel::media_pipeline

// The job record as its routes answer it (serialize_download_job's members and order).
template <>
struct ostrel::json::Describe<ostrel::media_pipeline::MediaJob> {
  static const Record<ostrel::media_pipeline::MediaJob>& record();
};
