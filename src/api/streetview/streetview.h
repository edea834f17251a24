// The Street View routes of the control API: the status, the links of the current panorama and
// the clearing of the panorama cache, the place search, and the loads by location, by panorama id
// or maps link, by address and by a navigation step. The loads run the blocking Street View core off the
// server thread and hold the `loading` flag for their request only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.h"
#include "json/json.h"
#include "streetview/streetview.h"

namespace ostrel::api {

inline constexpr std::string_view kAlreadyLoading = "Street View is already loading";

// Body of POST /api/v1/streetview/goto.
struct GotoLocationRequest {
  double lat = 0.0;                     // degrees
  double lng = 0.0;                     // degrees
  std::optional<std::uint32_t> radius;  // metres, 50 when absent
  std::optional<bool> require_connected;
};

// Body of POST /api/v1/streetview/pano: `pano_id` wins over `url`, whose heading still applies.
struct GotoPanoRequest {
  std::optional<std::string> pano_id;
  std::optional<std::string> url;
};

// Body of POST /api/v1/streetview/address: the address is sent as received (not trimmed).
struct GotoAddressRequest {
  std::string address;
  std::optional<std::uint32_t> radius;  // metres, 50 when absent
};

// Body of POST /api/v1/streetview/navigate.
struct NavigateRequest {
  std::string direction;
};

// The refusal of a load while another runs: INVALID_REQUEST with the text, when one is given.
std::optional<ApiError> already_loading_error(std::optional<std::string_view> text);

// The status as the routes answer it: 200, application/json, the compact record.
Response status_response_to_json(const streetview::StreetViewStatusResponse& status);

// GET /api/v1/streetview/state.
HandlerResult get_street_view_state(ApiRequest& request);
// GET /api/v1/streetview/links.
HandlerResult get_street_view_links(ApiRequest& request);
// POST /api/v1/streetview/clear_cache: the in-memory cache, then the ".jpg" files of the cache
// folder; served while a load runs.
boost::asio::awaitable<HandlerResult> street_view_clear_cache(ApiRequest& request);
// POST /api/v1/streetview/goto.
boost::asio::awaitable<HandlerResult> street_view_goto(ApiRequest& request);
// POST /api/v1/streetview/pano.
boost::asio::awaitable<HandlerResult> street_view_pano(ApiRequest& request);
// POST /api/v1/streetview/navigate.
boost::asio::awaitable<HandlerResult> street_view_navigate(ApiRequest& request);
// GET /api/v1/streetview/search: places for a free-text query from the geocoder (asked again
// after a pause when it has nothing), else from the map site's search page. Changes no state.
boost::asio::awaitable<HandlerResult> street_view_search(ApiRequest& request);
// POST /api/v1/streetview/address: one geocoder match, the panorama nearest to it.
boost::asio::awaitable<HandlerResult> street_view_address(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::GotoLocationRequest> {
  static const Record<ostrel::api::GotoLocationRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::GotoPanoRequest> {
  static const Record<ostrel::api::GotoPanoRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::NavigateRequest> {
  static const Record<ostrel::api::NavigateRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::GotoAddressRequest> {
  static const Record<ostrel::api::GotoAddressRequest>& record();
};
