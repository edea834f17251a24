// The operator window's YouTube results as the loop keeps them: merging the batches that the
// menu bar's search thread sends (runtime/youtube_search_ui.h) into the window's list and its
// in-memory search cache. Loop thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/operator_overlay.h"

namespace ostrel::app {

// The most results the window lists.
inline constexpr std::size_t kMaxListedSearchResults = 50;

struct SearchBatchOutcome {
  bool appended = false;  // the list grew: the window is to be drawn again
  bool ended = false;     // the current search has ended
  // Set when the ended search's list is to be stored on disk: the query key and the list.
  std::optional<std::pair<std::string, std::vector<media_pipeline::YoutubeSearchResult>>> cache_write;
};

// One batch of the search of `generation`. A batch of any other search than the window's
// current one is dropped. A result whose video is listed already is skipped, the list keeps its
// first 50, and the cache entry of the last query's key follows the list; the empty batch ends
// the search and, when the query key and the list are not empty, asks for the cache file.
SearchBatchOutcome merge_search_batch(OperatorUiState& ui, std::uint64_t generation,
                                      std::vector<media_pipeline::YoutubeSearchResult>&& results);

}  // namespace ostrel::app
