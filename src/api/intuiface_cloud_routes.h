// The Intuiface cloud routes under /api/v1/intuiface/cloud: the settings summary, storing and
// forgetting the cloud API key and the selected Player id, and the status of the selected
// Player as the cloud reports it. The key is never part of an answer or a log line.
#pragma once
#include "api/coro.h"
#include "api/router.h"

namespace ostrel::api {

// GET /cloud/config: 200 {has_api_key, has_player_id, selected_player_id}; no cloud request.
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_config(ApiRequest& request);
// POST /cloud/api-key {api_key}: the trimmed key stored and saved, 204; blank: 400 "API key is
// required"; a failed save: 400 with its text (the key stays in effect).
boost::asio::awaitable<HandlerResult> post_intuiface_cloud_api_key(ApiRequest& request);
// DELETE /cloud/api-key: the key forgotten and the settings saved, 204.
boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_api_key(ApiRequest& request);
// POST /cloud/player-id {player_id}: the trimmed id stored and saved, 204; blank: 400
// "player_id is required"; an all-players word: 400.
boost::asio::awaitable<HandlerResult> post_intuiface_cloud_player_id(ApiRequest& request);
// DELETE /cloud/player-id: the selection forgotten and the settings saved, 204.
boost::asio::awaitable<HandlerResult> delete_intuiface_cloud_player_id(ApiRequest& request);
// GET /cloud/players: 200 with the Player status of the selected Player, after up to three
// scoped cloud queries; 400 without a key or when every query failed.
boost::asio::awaitable<HandlerResult> get_intuiface_cloud_players(ApiRequest& request);

}  // namespace ostrel::api
