// Small answers the route files share: bodiless statuses and the common API errors.
#pragma once

#include <string>
#include <utility>

#include "api/http/error.h"
#include "api/http/http_types.h"

namespace ostrel::api {

// 204 No Content.
inline Response no_content() {
  Response r;
  r.status = 204;
  return r;
}

// 202 Accepted: the work was queued.
inline Response accepted() {
  Response r;
  r.status = 202;
  return r;
}

// "invalid_request" with this message.
inline ApiError invalid(std::string message) {
  return new_api_error(ApiErrorCode::InvalidRequest, std::move(message));
}

// "DISK_FULL" with this message: a local file-system failure.
inline ApiError disk_full(std::string message) {
  return new_api_error(ApiErrorCode::DiskFull, std::move(message));
}

// "content_not_found" with this message (a library item, playlist or schedule that is not there).
inline ApiError not_found(std::string message) {
  return new_api_error(ApiErrorCode::ContentNotFound, std::move(message));
}

// Seek and rate go through ffmpeg: the refusal while no ffmpeg has been found (the answer's text
// is the one the dashboards know).
inline ApiError no_decode_support() {
  return new_api_error(ApiErrorCode::VideoNotAvailable,
                       "Video seek/rate requires video decode support (not yet available)");
}

}  // namespace ostrel::api
