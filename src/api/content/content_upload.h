// The upload route: a multipart body with one media file (and optional settings for the new
// item) streamed to a temporary file, ingested into the media folder and added to the library.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "api/http/router.h"
#include "json/json.h"

namespace ostrel::api {

// The `metadata` part of an upload: every key optional.
struct UploadMetadata {
  std::optional<std::string> title;
  std::optional<float> initial_yaw_offset;  // degrees; a finite 32-bit float, 0 when absent
  bool loop = false;
  bool override_aspect_check = false;  // skips the about-2:1 rule of the ingest
};

// The most one file part may hold: 8 GiB (exactly 8 GiB is accepted).
inline constexpr std::uint64_t kMaxUploadFileBytes = 8ull << 30;
// The route's body limit: the file's limit plus room for the multipart framing and the metadata.
inline constexpr std::uint64_t kUploadBodyLimit = kMaxUploadFileBytes + (8ull << 20);

// The metadata's title when present (also an empty one), else the file name, else "upload".
std::string choose_upload_title(const std::optional<std::string>& metadata_title,
                                const std::optional<std::string>& file_name);

// The part's file name reduced to its last path component ('/' or '\' separated); "upload" when
// that is empty, "." or "..", or not valid UTF-8.
std::string sanitize_upload_file_name(const std::string& file_name);
// The temporary file's extension: the name's extension, trimmed, when it has 1 to 16 ASCII letters
// or digits (lower-cased); "tmp" otherwise.
std::string upload_temp_extension(const std::optional<std::string>& sanitized_name);

// POST /api/v1/content/upload: 201 with the new item, 409 with the library's item when the file
// is already there, or the error envelope.
boost::asio::awaitable<HandlerResult> post_content_upload(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::UploadMetadata> {
  static const Record<ostrel::api::UploadMetadata>& record();
};
