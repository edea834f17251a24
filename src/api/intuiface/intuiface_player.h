// The local Intuiface Player routes under /api/v1/intuiface/player: launch, close and restart.
// Each first yields the projection to the Player (the runtime's own content stops and the
// projection hides), then works on the Player found on this machine. The process scans, ends
// and the wait for an end run as blocking work, off the server thread.
#pragma once
#include <string>

#include "api/http/coro.h"
#include "api/http/router.h"
#include "intuiface/intuiface_player.h"

namespace ostrel::api {

// The answer's JSON text: launched, path, message, in this order.
std::string player_launch_result_text(const intuiface::PlayerLaunchResult& result);

// POST /api/v1/intuiface/player/launch, /close, /restart: 200 with the result, or 400
// INVALID_REQUEST (no Player found, a failed end or start).
boost::asio::awaitable<HandlerResult> post_intuiface_player_launch(ApiRequest& request);
boost::asio::awaitable<HandlerResult> post_intuiface_player_close(ApiRequest& request);
boost::asio::awaitable<HandlerResult> post_intuiface_player_restart(ApiRequest& request);

}  // namespace ostrel::api
