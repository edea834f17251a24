#include "runtime/youtube_search_ui.h"

namespace ostrel::runtime {

void run_youtube_search_ui(UiSearchRequest request, const RuntimeCommandSender& sender) {
  media_pipeline::YoutubeSearchJob job;
  job.query = std::move(request.query);
  job.ytdlp_path = std::move(request.ytdlp);
  job.limit = request.limit;
  job.web_host = std::move(request.web_host);
  job.timings = request.timings;
  const std::uint64_t generation = request.generation;
  job.sink.deliver = [results = sender, generation](media_pipeline::YoutubeSearchResult r) {
    std::vector<media_pipeline::YoutubeSearchResult> one;
    one.push_back(std::move(r));
    (void)results.send(RuntimeCommand::YoutubeSearchResults{generation, shared_payload(std::move(one))});
  };
  job.sink.done = [done = sender, generation] {
    (void)done.send(RuntimeCommand::YoutubeSearchResults{generation, nullptr});
  };
  media_pipeline::run_youtube_search(std::move(job));
}

}  // namespace ostrel::runtime
