// The object routes under /api/v1/objects: the state document, spawning the primitive cube,
// selecting, transforming, resetting, showing or hiding, duplicating and deleting one object,
// and clearing them all. Every edit changes the object scene under its own lock (taken after the
// shared state's lock is released), answers the state document made under that lock, and then,
// except select, sends SyncObjects with the visible objects; no route waits for the loop. The
// environment routes load the sample room, walk, go back to the start and leave the
// environment; walking and the reset happen in the loop, so their answers show the viewer where
// it stood before.
#pragma once
#include <optional>
#include <string>

#include "api/http/error.h"
#include "api/http/http_types.h"
#include "api/http/router.h"
#include "json/json.h"
#include "model_asset/model_asset.h"

namespace ostrel::api {

// Body of POST /api/v1/objects/spawn; every member optional, others ignored.
struct SpawnRequest {
  std::optional<std::string> title;
  std::optional<std::string> primitive;  // only "cube"
  std::optional<model_asset::ObjectTransform> transform;
};

// Body of POST /api/v1/objects/{id}/visibility.
struct VisibilityRequest {
  bool visible = true;
};

// Body of POST /api/v1/objects/environment/move: metres forward and sideways, each missing one
// 0; an object (other members ignored, none twice) or an array [forward, strafe].
struct EnvironmentMoveRequest {
  float forward_m = 0.0f;
  float strafe_m = 0.0f;
};
// The longest step one move request can ask for, metres per axis.
inline constexpr float kEnvironmentMoveLimitM = 1.0f;

// 200 with the state document (compact, declared member order).
Response objects_state_into_response(const model_asset::ObjectSceneState& state);

HandlerResult get_objects_state(ApiRequest& request);
HandlerResult clear_objects(ApiRequest& request);
boost::asio::awaitable<HandlerResult> spawn_object(ApiRequest& request);
HandlerResult select_object(ApiRequest& request);
boost::asio::awaitable<HandlerResult> set_object_transform(ApiRequest& request);
HandlerResult reset_object(ApiRequest& request);
boost::asio::awaitable<HandlerResult> set_object_visibility(ApiRequest& request);
HandlerResult duplicate_object(ApiRequest& request);
HandlerResult delete_object(ApiRequest& request);
HandlerResult load_sample_environment(ApiRequest& request);
boost::asio::awaitable<HandlerResult> move_environment(ApiRequest& request);
HandlerResult reset_environment(ApiRequest& request);
HandlerResult exit_environment(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::SpawnRequest> {
  static const Record<ostrel::api::SpawnRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::EnvironmentMoveRequest> {
  static const Record<ostrel::api::EnvironmentMoveRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::VisibilityRequest> {
  static const Record<ostrel::api::VisibilityRequest>& record();
};
