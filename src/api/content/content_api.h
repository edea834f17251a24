// Media library routes: list the library, put one item on screen (through the runtime loop),
// and edit an item's title, tags, yaw offset and loop flag (saved to library.json at once).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "api/http/router.h"
#include "json/json.h"

namespace ostrel::api {

// Body of POST /api/v1/content/load: {"id": "<uuid>"}; other keys are ignored.
struct LoadContentRequest {
  std::string id;
};

// Body of PUT /api/v1/content/{id}: every member optional; absent or null leaves the item's
// member as it is.
struct UpdateContentBody {
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> tags;  // replaces the whole list
  std::optional<float> initial_yaw_offset;       // degrees; must be a finite 32-bit float
  std::optional<bool> loop;
};

// GET /api/v1/content: {"items":[...]} in library order.
boost::asio::awaitable<HandlerResult> get_content(ApiRequest& request);
// POST /api/v1/content/load: sends the load command and answers with the item.
boost::asio::awaitable<HandlerResult> post_content_load(ApiRequest& request);
// PUT /api/v1/content/{id}: applies the body, saves the library, answers with the item.
boost::asio::awaitable<HandlerResult> put_content(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::LoadContentRequest> {
  static const Record<ostrel::api::LoadContentRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::UpdateContentBody> {
  static const Record<ostrel::api::UpdateContentBody>& record();
};
