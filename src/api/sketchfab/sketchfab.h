// The Sketchfab routes under /api/v1/sketchfab: the credentials and sign-in, the model search,
// the download, and the models placed in the object scene or loaded as its walkable environment.
// The calls to the service are the sketchfab area's (sketchfab/client.h), run on the transfer
// pool; these routes read the request, call it, answer its `SketchfabError` as an `ApiError`, and
// edit the object scene and send the loop its command.
//
// Sections: shared, credentials, search, download, the scene routes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "api/http/context.h"
#include "api/http/coro.h"
#include "api/http/error.h"
#include "api/http/router.h"
#include "json/json.h"
#include "sketchfab/client.h"
#include "sketchfab/sketchfab.h"

namespace ostrel::api {

// ---- Shared ---------------------------------------------------------------------------------------

using sketchfab::SketchfabAuthState;
using sketchfab::SketchfabDownload;
using sketchfab::SketchfabHosts;
using sketchfab::SketchfabToken;
using sketchfab::SketchfabTokenKind;

// The shared state's sign-in record.
sketchfab::SketchfabAuth sketchfab_auth_of(const ApiContext& context);
// A failure of the Sketchfab area as an answer: INVALID_REQUEST, UNAUTHORIZED or DISK_FULL by its
// kind, with its text.
ApiError sketchfab_api_error(const sketchfab::SketchfabError& error);
// The settings' Sketchfab addresses, copied under the shared state's read lock.
boost::asio::awaitable<SketchfabHosts> read_sketchfab_hosts(const ApiContext& context);

// ---- Credentials ----------------------------------------------------------------------------------

HandlerResult sketchfab_auth_status(ApiRequest& request);
HandlerResult start_sketchfab_auth(ApiRequest& request);
boost::asio::awaitable<HandlerResult> sketchfab_auth_callback(ApiRequest& request);
HandlerResult clear_sketchfab_auth(ApiRequest& request);
HandlerResult sketchfab_capabilities(ApiRequest& request);

// ---- Search -----------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> search_sketchfab(ApiRequest& request);

// ---- Download -----------------------------------------------------------------------------------

// Body of the download, spawn and environment-load routes: {"uid": "..."} or ["..."].
struct UidRequest {
  std::string uid;
};

// Removes a downloaded file on the blocking pool and waits for it; the outcome does not matter.
boost::asio::awaitable<void> remove_sketchfab_download(std::filesystem::path file);

// What the download, spawn and environment routes start with: the caller's context and the model
// its body's "uid" names, checked and downloaded on the transfer pool. The error is the handler's
// answer.
struct RequestedSketchfabModel {
  ApiContext context;
  SketchfabDownload download;
};
boost::asio::awaitable<expected<RequestedSketchfabModel, HandlerResult>> download_requested_sketchfab_model(
    ApiRequest& request);

boost::asio::awaitable<HandlerResult> download_sketchfab(ApiRequest& request);

// ---- The scene routes -----------------------------------------------------------------------------

// A spawn is refused once the scene holds more than this many objects.
inline constexpr std::size_t kSketchfabSpawnObjectThreshold = 4;

boost::asio::awaitable<HandlerResult> spawn_sketchfab(ApiRequest& request);
boost::asio::awaitable<HandlerResult> load_sketchfab_environment(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::UidRequest> {
  static const Record<ostrel::api::UidRequest>& record();
};
