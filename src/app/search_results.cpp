#include "app/search_results.h"

#include <algorithm>

namespace ostrel::app {

SearchBatchOutcome merge_search_batch(OperatorUiState& ui, std::uint64_t generation,
                                      std::vector<media_pipeline::YoutubeSearchResult>&& results) {
  SearchBatchOutcome out;
  if (generation != ui.youtube_search_generation) return out;  // a search left behind
  const std::string key = media_pipeline::search_query_key(ui.last_query);
  if (results.empty()) {  // the end marker
    ui.youtube_searching = false;
    out.ended = true;
    if (!key.empty() && ui.youtube_results && !ui.youtube_results->empty()) {
      ui.search_cache[key] = *ui.youtube_results;
      out.cache_write.emplace(key, *ui.youtube_results);
    }
    return out;
  }
  if (!ui.youtube_results) ui.youtube_results.emplace();
  auto& list = *ui.youtube_results;
  for (auto& r : results) {
    if (list.size() >= kMaxListedSearchResults) break;
    const bool known =
        std::any_of(list.begin(), list.end(), [&](const auto& e) { return e.video_id == r.video_id; });
    if (known) continue;
    list.push_back(std::move(r));
    out.appended = true;
  }
  if (!key.empty()) ui.search_cache[key] = list;
  return out;
}

}  // namespace ostrel::app
