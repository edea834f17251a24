// What the Sketchfab route files share: one outside request on the transfer pool, the refusal of
// an answer outside 2xx, and the reading of a JSON answer.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http/coro.h"

#include "api/http/context.h"
#include "api/http/error.h"
#include "api/http/router.h"
#include "api/sketchfab.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::api {

// The largest JSON answer read from the Data API or the token endpoint.
inline constexpr std::uint64_t kSketchfabMaxJsonBytes = 16ull * 1024 * 1024;

// Sends the request with the context's shared client on the transfer pool; a stop of the server
// ends it at once.
boost::asio::awaitable<expected<util::HttpResponse, util::HttpError>> send_sketchfab_request(
    const ApiContext& context, util::HttpRequest request);

// "{label} failed with HTTP {status text}": UNAUTHORIZED for 401, INVALID_REQUEST otherwise.
ApiError sketchfab_status_error(std::string_view label, long status);

// The answer's body as a JSON value, or the reader's error text.
expected<nlohmann::json, std::string> parse_sketchfab_json(std::string_view body);

// The settings' Sketchfab addresses, copied under the shared state's read lock.
boost::asio::awaitable<SketchfabHosts> read_sketchfab_hosts(const ApiContext& context);

// Removes a downloaded file on the blocking pool and waits for it; the outcome does not matter.
boost::asio::awaitable<void> remove_sketchfab_file(std::filesystem::path file);

// What the download, spawn and environment routes start with: the caller's context and the model
// its body's "uid" names, checked and downloaded. The error is the handler's answer.
struct RequestedSketchfabModel {
  ApiContext context;
  SketchfabDownload download;
};
boost::asio::awaitable<expected<RequestedSketchfabModel, HandlerResult>> download_requested_sketchfab_model(
    ApiRequest& request);

}  // namespace ostrel::api
