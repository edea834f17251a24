// The local Matterport search and the scene catalog routes: GET /api/v1/matterport/search,
// GET /api/v1/scene-catalog/status and POST /api/v1/scene-catalog/update. The index, the
// catalog's places and its installation are the matterport area's (matterport/catalog.h).
#pragma once
#include <optional>
#include <string>

#include "api/http/coro.h"
#include "api/http/router.h"
#include "json/json.h"
#include "matterport/catalog.h"

namespace ostrel::api {

using matterport::matterport_origins_from;

struct SceneCatalogUpdateRequest {
  std::optional<std::string> manifest_url;
};

// GET /api/v1/matterport/search?q=&limit=: the curated index only, never Matterport's site.
boost::asio::awaitable<HandlerResult> search_matterport(ApiRequest& request);
// GET /api/v1/scene-catalog/status: where the catalog is and whether the index is built.
boost::asio::awaitable<HandlerResult> scene_catalog_status(ApiRequest& request);
// POST /api/v1/scene-catalog/update {"manifest_url"?}: the installation's answer, or 400.
boost::asio::awaitable<HandlerResult> update_scene_catalog(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::SceneCatalogUpdateRequest> {
  static const Record<ostrel::api::SceneCatalogUpdateRequest>& record();
};
