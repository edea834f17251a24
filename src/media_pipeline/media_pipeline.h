// The media pipeline: download jobs, YouTube search and its on-disk cache, and the watch folder
// that takes new files into the library.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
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
// "equirect", "equi", "mesh", "eac", "cubemap", "fisheye", "360"; any letter case).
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

// Watches `media_watch_directory` (nothing when it is absent) and calls `take_in` for each new
// file once it has been still for the debounce time; returns at once.
void spawn_folder_watcher(const config::Config& config, std::function<void(std::filesystem::path)> take_in);

}  // namespace ostrel::media_pipeline
