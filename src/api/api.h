// The control server: HTTP API under /api/v1, the dashboard's root routes and the static
// showcase folder, served on the configured addresses by a thread of its own. Start-up calls
// start_api_server once and stops the server at shutdown; nothing else of the server is reached
// from other areas.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/http/context.h"
#include "api/http/router.h"
#include "api/http/server.h"

namespace ostrel::api {

// The running control server, held by start-up. Main thread.
using ApiServer = ServerThread;

// THE route table of the program (routes.cpp): every registration, in one place. What a route
// group keeps for itself (the dashboard's assets, the WebSocket commands' Street View tasks) is
// made here once per table and held by its rows.
std::vector<Route> route_table(const ApiContext& context);

// The router of a run: the program's route table over the context, with the API key copied
// from the settings once (and the Host allow-list of this machine and the public address).
std::shared_ptr<const Router> build_router(const ApiContext& context);

// Builds the context (and its HTTP client) and the router, and starts the unnamed server
// thread, which binds the listeners of `bind_address` and `port` and serves until it is stopped.
// Returns at once, before any bind; bind failures are logged by the server thread itself.
[[nodiscard]] ApiServer start_api_server(runtime::RuntimeCommandSender commands,
                                         runtime::SharedStateHandle state, StatusBroadcast events,
                                         std::string bind_address, std::uint16_t port);

}  // namespace ostrel::api
