// The search cache folder: one JSON file per cached query.
#include <fstream>
#include <iterator>
#include <system_error>

#include "json/json.h"
#include "media_pipeline/media_pipeline.h"
#include "util/ascii.h"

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

std::string search_query_key(const std::string& query) { return util::ascii_lower(util::trim_white(query)); }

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

}  // namespace ostrel::media_pipeline
