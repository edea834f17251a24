// YouTube routes: search, stream, preload, stop and download under /api/v1/youtube, and their
// error envelope {"error":{"code","message"}} without details, for tool and search failures.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.h"
#include "json/json.h"

namespace ostrel::api {

// Body of POST /api/v1/youtube/stream and /preload (also as the one-element array form).
struct StreamRequest {
  std::string url;
};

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
// 503 TOOL_NOT_FOUND naming the missing tools, yt-dlp first: "yt-dlp and ffmpeg not available".
Response missing_tools_message(bool ytdlp_missing, bool ffmpeg_missing);

// The address a stream or preload request plays: text holding "/" or beginning with "http" as
// it is, anything else taken for a video id on the watch page of `web_host`, appended unchanged.
std::string stream_address(const std::string& url, std::string_view web_host);

// GET /api/v1/youtube/search?q=&limit=&exclude_ids=: 200 {"count","results"} once the search has
// ended (the limit, the end of every yt-dlp run, or a wait that ran out); waits off the server
// thread. 503 without yt-dlp, 500 SEARCH_FAILED when the search could not run.
boost::asio::awaitable<HandlerResult> get_youtube_search(ApiRequest& request);
// POST /api/v1/youtube/stream: 202 {"status":"streaming_started"}; the loop streams the address.
boost::asio::awaitable<HandlerResult> post_youtube_stream(ApiRequest& request);
// POST /api/v1/youtube/preload: 202 {"status":"preloading"}.
boost::asio::awaitable<HandlerResult> post_youtube_preload(ApiRequest& request);
// POST /api/v1/youtube/stop: 200 {"status":"stopped"}, whether or not anything plays.
boost::asio::awaitable<HandlerResult> post_youtube_stop(ApiRequest& request);

// POST /api/v1/youtube/download: 202 with the queued job, members sorted by name; the job works
// in media/downloads.
boost::asio::awaitable<HandlerResult> post_youtube_download(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::StreamRequest> {
  static const Record<ostrel::api::StreamRequest>& record();
};

template <>
struct ostrel::json::Describe<ostrel::api::YoutubeDownloadRequest> {
  static const Record<ostrel::api::YoutubeDownloadRequest>& record();
};
