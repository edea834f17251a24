// The operator window's YouTube search: the search thread's body whose results travel to the
// window loop as `RuntimeCommand::YoutubeSearchResults`, one hit per command, then an empty one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "media_pipeline/media_pipeline.h"
#include "runtime/runtime_command.h"

namespace ostrel::runtime {

// What the menu bar's box starts a search with.
struct UiSearchRequest {
  std::string query;  // trimmed, letter case as typed
  std::filesystem::path ytdlp;
  std::size_t limit = 50;
  std::string web_host = std::string(config::kDefaultYoutubeWebHost);
  std::uint64_t generation = 0;  // carried by every batch of this search
  media_pipeline::YoutubeSearchTimings timings;
};

// Body of the search thread the menu bar starts (called on that thread; blocks until the search
// ends). Results and the end go out on two clones of `sender`; a loop that has ended drops them.
void run_youtube_search_ui(UiSearchRequest request, const RuntimeCommandSender& sender);

}  // namespace ostrel::runtime
