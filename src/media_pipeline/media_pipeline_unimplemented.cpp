// FIXME: stands in for the download side of the media pipeline until it is built (the search
// cache is never written); the build drops this file once media_pipeline/media_pipeline.cpp
// exists.
#include "media_pipeline/media_pipeline.h"

namespace ostrel::media_pipeline {

void write_search_results_cache(const std::filesystem::path&, const std::string&,
                                std::vector<YoutubeSearchResult>) {}

}  // namespace ostrel::media_pipeline
