// The debug runtime snapshot: the application state, the diagnostics journal and the video
// worker's internals, assembled without ever waiting for the shared state's lock (a part
// whose lock is taken reads {"busy":true}).
#pragma once
#include <nlohmann/json.hpp>

#include "api/http/router.h"

namespace ostrel::api {

// The snapshot as a JSON value (members of every object in byte order); records the
// heartbeat "api_debug_snapshot" first. Never fails.
nlohmann::json build_debug_snapshot(const ApiContext& context);

// GET /api/v1/debug/runtime-snapshot.
HandlerResult get_debug_snapshot(ApiRequest& request);

}  // namespace ostrel::api
