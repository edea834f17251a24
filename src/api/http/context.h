// ApiContext: what every control-API handler receives, the transport's ways into the rest of the
// program. Copies share the same command channel, shared state, status broadcast and HTTP client.
// What one route group keeps for itself (the WebSocket commands' Street View tasks, the
// dashboard's assets) is held by its rows in the route table, not here.
#pragma once
#include <memory>
#include <string>

#include "runtime/shared_state.h"
#include "util/channel.h"
#include "util/http_client.h"

namespace ostrel::platform {
class InputInjector;  // platform/input_injection.h
}

namespace ostrel::matterport {
struct MatterportCatalogState;  // matterport/catalog_state.h
}

namespace ostrel::api {

// A new, empty catalog state (defined beside the route table, which sees the Matterport routes).
std::shared_ptr<matterport::MatterportCatalogState> make_matterport_catalog_state();

// The status broadcast: JSON texts for every WebSocket session, room for 128 messages.
using StatusBroadcast = Broadcast<std::string>;

struct ApiContext {
  // Sending never waits; the runtime loop is the only receiver.
  runtime::RuntimeCommandSender commands;
  // The shared runtime state; hold its lock only between two waiting points.
  runtime::SharedStateHandle state;
  // A handle of the status broadcast (a copy shares the same channel).
  StatusBroadcast events;
  // One client for outside web services, 60-second total time-out per request. Blocking:
  // call it inside run_blocking.
  std::shared_ptr<const util::HttpClient> http;
  // Where the input routes deliver; null: the desktop's own injector, opened on first use.
  std::shared_ptr<platform::InputInjector> input;
  // The curated Matterport index (built on the first local search) and the catalog installer's
  // lock.
  std::shared_ptr<matterport::MatterportCatalogState> matterport_catalog = make_matterport_catalog_state();
};

// Builds the context from what start-up made: the HTTP client is created here.
ApiContext make_api_context(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle state,
                            StatusBroadcast events);

}  // namespace ostrel::api
