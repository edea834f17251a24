// The experiences of the Intuiface account for the dashboard: the cloud's loosely shaped records
// read into IntuifaceExperience values, the query for the selected Player's experiences with its
// fallback to the account list, the list route (marked "Downloaded" from the local staging scan,
// searchable by name) and the thumbnail proxy that serves each experience's picture as a 16:9
// JPEG. The browser only ever sees the proxy's address, never the cloud's picture address.
// Cloud requests, the scan and the picture work are blocking: the routes run them off the server
// thread. Called from any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/coro.h"
#include "api/error.h"
#include "api/intuiface_cloud.h"
#include "api/router.h"
#include "util/expected.h"

namespace ostrel::api {

struct IntuifaceExperience {
  std::string id;
  std::string name;
  std::optional<std::string> snapshot_url;   // the cloud's picture address; never sent to clients
  std::optional<std::string> thumbnail_url;  // the proxy address once the list has set it
  bool downloaded = false;
  bool cloud_only = true;
  std::string source_label = "Cloud only";  // "Downloaded" or "Cloud only"
  nlohmann::json raw;                       // the whole cloud record, members sorted by name
};

// One cloud record as an experience; none for a non-object or a record without a usable id.
std::optional<IntuifaceExperience> parse_intuiface_experience(const nlohmann::json& item);
// The picture address of a record: the first present flat key decides, then the nested paths.
std::optional<std::string> find_snapshot_url(const nlohmann::json& item);
// Marks an experience downloaded (the cloud's mark is kept when the local scan does not find it).
void mark_downloaded(IntuifaceExperience& experience);

// "/api/v1/intuiface/cloud/experience-thumbnail?experience_id=" and the id percent-encoded.
std::string thumbnail_proxy_address(std::string_view experience_id);

// The largest centred 16:9 part of a width x height picture, in whole pixels.
struct CropRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CropRect&) const = default;
};
CropRect centred_16_9_crop(std::uint32_t width, std::uint32_t height);

// The picture as served: decoded (at most 512 MiB of pixels), cropped to 16:9 and encoded as
// JPEG of quality 75; INVALID_REQUEST with the decoder's or encoder's text otherwise.
[[nodiscard]] expected<std::vector<std::uint8_t>, ApiError> thumbnail_jpeg(const std::string& picture);

// GET /experiences for the selected Player (playerID, status=all), then the account list without
// a query when that fails or holds no items; the fallback's answer or error is the result.
// Blocking.
[[nodiscard]] expected<nlohmann::json, ApiError> fetch_intuiface_experiences(const IntuifaceCloud& cloud,
                                                                             const std::string& selected_id);

// GET /api/v1/intuiface/cloud/experiences[?search=]: 200 {"experiences":[...]}.
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_experiences(ApiRequest& request);
// GET /api/v1/intuiface/cloud/experience-thumbnail?experience_id=: 200 image/jpeg, private for 15
// minutes; 400 INVALID_REQUEST for every refusal.
boost::asio::awaitable<HandlerResult> get_intuiface_experience_thumbnail(ApiRequest& request);

}  // namespace ostrel::api
