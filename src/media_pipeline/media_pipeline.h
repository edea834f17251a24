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

#include "config/config.h"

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
