// YouTube routes: POST /api/v1/youtube/download, and the error envelope of the YouTube routes,
// {"error":{"code","message"}} without details, for tool and search failures.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/router.h"
#include "json/json.h"

namespace ostrel::api {

// Body of POST /api/v1/youtube/download; a null `quality` counts as absent ("best").
struct YoutubeDownloadRequest {
  std::string url;
  std::optional<std::string> quality;
  bool loop = false;
};

// The YouTube routes' failure answer: `status`, {"error":{"code":code,"message":message}}.
Response youtube_error(unsigned status, std::string_view code, std::string_view message);
// 503 TOOL_NOT_FOUND "yt-dlp not available".
Response youtube_tool_not_found();

// POST /api/v1/youtube/download: 202 with the queued job, members sorted by name; the job works
// in media/downloads.
boost::asio::awaitable<HandlerResult> post_youtube_download(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::YoutubeDownloadRequest> {
  static const Record<ostrel::api::YoutubeDownloadRequest>& record();
};
