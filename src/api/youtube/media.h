// Media download jobs and library deletion: POST /api/v1/media/download starts a job, the job
// routes list, read and cancel jobs, DELETE /api/v1/media/{id} removes a library item with its
// files. The download start is shared with POST /api/v1/youtube/download.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "api/http/router.h"
#include "json/json.h"
#include "media_pipeline/media_pipeline.h"

namespace ostrel::api {

// Body of POST /api/v1/media/download; a null `quality` is refused like a value of the wrong type.
struct MediaDownloadRequest {
  std::string url;
  std::string quality = "best";
  bool loop = false;
};

// True for an absolute http or https address with a host (letter case of the scheme ignored),
// free of spaces and control characters.
bool is_http_address(std::string_view url);

// Which data folder a job works in.
enum class DownloadFolder { Temp, Media };
// Why a download could not be started (the request was sound).
enum class DownloadRefusal { NoYtdlp };

// Makes the queued job, appends it to the job list and starts its task; the job as it was made.
// The url must have passed is_http_address.
expected<media_pipeline::MediaJob, DownloadRefusal> start_download_job(const ApiContext& context,
                                                                       const std::string& url,
                                                                       const std::string& quality, bool loop,
                                                                       DownloadFolder folder);
// The refusal of a url that is not an http or https address (400 INVALID_REQUEST).
ApiError invalid_download_url();

// The address rule of outside programs, applied before one is started for `url`: a host that
// resolves to this machine or its link (loopback, unspecified, link-local, IPv4-mapped forms
// included; the loopback test overrides excepted) is refused with 400 INVALID_REQUEST. A host
// that cannot be looked up passes: the program's own run then fails. The lookup runs as
// blocking work. The egress filter holds the program to the same rule on every later hop.
boost::asio::awaitable<expected<void, ApiError>> check_outside_program_address(const ApiContext& context,
                                                                               std::string url);

// 200 with the job's JSON.
Response media_job_response(const media_pipeline::MediaJob& job);

// POST /api/v1/media/download: 202 with the queued job; 503 YTDLP_NOT_FOUND without yt-dlp.
boost::asio::awaitable<HandlerResult> post_media_download(ApiRequest& request);
// GET /api/v1/media/jobs: {"jobs":[...]} in creation order.
boost::asio::awaitable<HandlerResult> get_media_jobs(ApiRequest& request);
// GET /api/v1/media/jobs/{id}: the job; 404 "Invalid job ID" or "Job not found".
boost::asio::awaitable<HandlerResult> get_media_job(ApiRequest& request);
// DELETE /api/v1/media/jobs/{id}: cancels an active job (204 also for one that has ended).
boost::asio::awaitable<HandlerResult> delete_media_job(ApiRequest& request);
// DELETE /api/v1/media/{id}: removes the item, then its media file and thumbnail when they lie
// inside the media folder; 404 "Invalid content ID" or "Content not found".
boost::asio::awaitable<HandlerResult> delete_media_item(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::MediaDownloadRequest> {
  static const Record<ostrel::api::MediaDownloadRequest>& record();
};
