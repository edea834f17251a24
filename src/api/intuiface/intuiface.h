// The shared-frame consumer routes under /api/v1/intuiface: the state report of the shared pair,
// and the attach, heartbeat and detach of the one consumer. They only read and change the
// shared-frame record; the offscreen loop reacts to what they change (publishing through the
// keyed locks while a consumer is attached, a new pair after it went).
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "api/http/coro.h"
#include "api/http/error.h"
#include "api/http/router.h"
#include "dxgi_bridge/dxgi_bridge.h"

namespace ostrel::api {

// The state report as compact JSON: shared_texture_state, handle_a, handle_b, handle_generation,
// texture_width, texture_height, texture_format, adapter_luid_low, adapter_luid_high, runtime_pid.
std::string intuiface_state_text(const dxgi_bridge::SharedTextureInfo& info);

// A consumer's refusal as the routes answer it: 409 ALREADY_ATTACHED, 409 NOT_ATTACHED, or 400
// INVALID_REQUEST for a pair that is not published, each with the refusal's sentence.
ApiError consumer_api_error(dxgi_bridge::ConsumerRefusal refusal);

// GET /api/v1/intuiface/state: 200 with the state report.
boost::asio::awaitable<HandlerResult> get_intuiface_state(ApiRequest& request);
// POST /api/v1/intuiface/attach, /heartbeat, /detach: the consumer rules of the shared-frame
// area, then 204 or the refusal's error; a body is ignored.
boost::asio::awaitable<HandlerResult> post_intuiface_attach(ApiRequest& request);
boost::asio::awaitable<HandlerResult> post_intuiface_heartbeat(ApiRequest& request);
boost::asio::awaitable<HandlerResult> post_intuiface_detach(ApiRequest& request);

}  // namespace ostrel::api
