// The search cache folder: one JSON file per cached query, named after the query's digest, and
// kept to the newest kMaxSearchCacheFiles.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "json/json.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/fs.h"
#include "util/sha256.h"
#include "util/text.h"

namespace ostrel::media_pipeline {
namespace {

struct SearchCacheFile {
  std::string query;
  std::vector<YoutubeSearchResult> results;
};

}  // namespace
}  // namespace ostrel::media_pipeline

template <>
struct ostrel::json::Describe<ostrel::media_pipeline::YoutubeSearchResult> {
  using R = media_pipeline::YoutubeSearchResult;
  static const Record<R>& record() {
    static const auto r = make_record<R>("YoutubeSearchResult", {
                                                                    field<&R::video_id>("video_id"),
                                                                    field<&R::title>("title", defaulted),
                                                                    field<&R::duration_secs>("duration_secs"),
                                                                    field<&R::view_count>("view_count"),
                                                                    field<&R::uploader>("uploader"),
                                                                    field<&R::is_live>("is_live", defaulted),
                                                                });
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::media_pipeline::SearchCacheFile> {
  using R = media_pipeline::SearchCacheFile;
  static const Record<R>& record() {
    static const auto r = make_record<R>("SearchCacheFile", {
                                                                field<&R::query>("query"),
                                                                field<&R::results>("results"),
                                                            });
    return r;
  }
};

namespace ostrel::media_pipeline {

std::string search_query_key(const std::string& query) { return unicode_lower(trim_unicode(query)); }

std::filesystem::path search_cache_file(const std::filesystem::path& cache_dir, std::string_view query_key) {
  return cache_dir / (util::sha256_hex(query_key) + ".json");
}

SearchCache load_search_cache(const std::filesystem::path& dir) {
  SearchCache out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto file = json::from_str<SearchCacheFile>(text);
    if (!file) continue;
    const std::string key = search_query_key(file->query);
    if (!key.empty()) out[key] = std::move(file->results);
  }
  return out;
}

void write_search_results_cache(const std::filesystem::path& cache_dir, const std::string& query_key,
                                std::vector<YoutubeSearchResult> results) {
  nlohmann::json list = nlohmann::json::array();
  for (const YoutubeSearchResult& r : results) list.push_back(youtube_result_value(r));
  nlohmann::json file = nlohmann::json::object();
  file["query"] = query_key;  // the generic object writes "query" before "results"
  file["results"] = std::move(list);
  std::string text;
  try {
    text = file.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8 is never written
  }
  // The folder is made at start-up; a missing one is left missing, and a failed write changes
  // nothing there.
  (void)platform::write_file_atomic(search_cache_file(cache_dir, query_key), text);

  // The newest files stay: only names ending in ".json" whose time can be read are counted.
  struct Entry {
    std::filesystem::file_time_type time;
    std::filesystem::path path;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::error_code time_ec;
    const auto time = it->last_write_time(time_ec);
    if (!time_ec) files.push_back({time, it->path()});
  }
  if (files.size() <= kMaxSearchCacheFiles) return;
  std::stable_sort(files.begin(), files.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });
  for (std::size_t i = 0; i + kMaxSearchCacheFiles < files.size(); ++i) {
    std::error_code remove_ec;
    std::filesystem::remove(files[i].path, remove_ec);
  }
}

}  // namespace ostrel::media_pipeline
