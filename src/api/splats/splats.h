// The splat routes of the control API: loading a Gaussian splat scene (a local file, a direct
// asset address or a SuperSplat share) as the live scene, its state and unload, what the splat
// support can do, and the search that resolves a line of text or asks the SuperSplat gallery.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/http/coro.h"
#include "api/http/router.h"
#include "json/json.h"
#include "scenes/scenes.h"

namespace ostrel::api {

// One request of a SuperSplat export on the transfer pool of the server the caller runs on, with
// the server's stop token: what the routes hand the scenes area's export as its runner.
boost::asio::awaitable<void> run_splat_transfer(std::function<void(std::stop_token)> work);

// Body of POST /api/v1/splats/load: the first present of input, url and id names the scene.
struct LiveSceneLoadRequest {
  std::optional<std::string> input;
  std::optional<std::string> url;
  std::optional<std::string> id;
};

// The splat cache file of a direct asset address: the FNV-1a 64-bit hash of the whole address
// as 16 lower-case hex digits, ".", and the address's native extension ("ply" when none).
std::string direct_asset_cache_name(std::string_view address);
// The splat cache file of a SuperSplat scene: "supersplat-{id, unsafe characters as _}.ssog".
std::string supersplat_cache_name(std::string_view id);

// The SuperSplat site of the settings (or the public one), ending in "/", and its host.
struct SuperSplatSite {
  std::string base;  // "https://superspl.at/"
  std::string host;  // "superspl.at"
};
SuperSplatSite supersplat_site(const std::optional<std::string>& site_url);

// The load's work: the scene resolved to a local file, parsed off the server thread, recorded as
// the live scene and handed to the runtime loop.
boost::asio::awaitable<expected<scenes::LiveSceneInfo, ApiError>> load_splat_scene_request(
    const ApiContext& context, LiveSceneLoadRequest request);

// A load's outcome as the answer: the record as JSON (200), or the error envelope.
HandlerResult live_scene_info_into_response(expected<scenes::LiveSceneInfo, ApiError> result);
// {"active": record or null} as JSON (200).
Response live_scene_state_response(const std::optional<scenes::LiveSceneInfo>& active);

// POST /api/v1/splats/load.
boost::asio::awaitable<HandlerResult> load_splat(ApiRequest& request);
// GET /api/v1/splats/state: the live scene when it is a splat scene.
HandlerResult get_splats_state(ApiRequest& request);
// POST /api/v1/splats/unload: drops a splat live scene (a Matterport space stays), always asks
// the runtime loop to unload its splats.
HandlerResult unload_splat(ApiRequest& request);
// GET /api/v1/splats/capabilities.
HandlerResult splats_capabilities(ApiRequest& request);
// GET /api/v1/splats/search?q=...&limit=...
boost::asio::awaitable<HandlerResult> search_splats(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::LiveSceneLoadRequest> {
  static const Record<ostrel::api::LiveSceneLoadRequest>& record();
};
