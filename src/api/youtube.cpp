// Sections: the error envelope, the download route, the request record.
#include "api/youtube.h"

#include <nlohmann/json.hpp>

#include "api/body.h"
#include "api/media.h"
#include "api/request_records.h"
#include "media_pipeline/media_pipeline.h"

namespace ostrel::api {

// ---- The error envelope ---------------------------------------------------------------------------

Response youtube_error(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = code;
  inner["message"] = message;
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(inner);
  return json_response(body, status);
}

Response youtube_tool_not_found() { return youtube_error(503, "TOOL_NOT_FOUND", "yt-dlp not available"); }

// ---- The download route -----------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> post_youtube_download(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<YoutubeDownloadRequest>(request, decode_json_record<YoutubeDownloadRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  if (!is_http_address(body->url)) co_return unexpected(invalid_download_url());
  auto job = start_download_job(*context, body->url, body->quality.value_or("best"), body->loop,
                                DownloadFolder::Media);
  if (!job) co_return Reply(youtube_tool_not_found());
  co_return Reply(json_response(media_pipeline::download_job_value(*job), 202));
}

}  // namespace ostrel::api

// ---- The request record ---------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::YoutubeDownloadRequest>&
ostrel::json::Describe<ostrel::api::YoutubeDownloadRequest>::record() {
  using R = ostrel::api::YoutubeDownloadRequest;
  static const auto r = make_record<R>(
      "DownloadRequest",
      {field<&R::url>("url"), field<&R::quality>("quality", defaulted), field<&R::loop>("loop", defaulted)});
  return r;
}
