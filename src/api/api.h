// The control server: HTTP API under /api/v1, the dashboard's root routes and the static
// showcase folder, served on the configured addresses by a thread of its own. Start-up calls
// start_api_server once; nothing else of the server is reached from other areas.
#pragma once
#include <cstdint>
#include <string>

#include "api/context.h"

namespace ostrel::api {

// Builds the context (and its HTTP client) and starts the unnamed server thread, which binds
// the listeners of `bind_address` and `port` and serves for the life of the process. Returns
// at once, before any bind; bind failures are logged by the server thread itself.
void start_api_server(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle state,
                      StatusBroadcast events, std::string bind_address, std::uint16_t port);

}  // namespace ostrel::api
