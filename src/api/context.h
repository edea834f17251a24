// ApiContext: what every control-API handler receives, the ways into the rest of the program.
// Copies share the same command channel, shared state, status broadcast and HTTP client.
#pragma once
#include <memory>
#include <string>

#include "matterport/catalog_state.h"
#include "runtime/shared_state.h"
#include "util/channel.h"
#include "util/http_client.h"

namespace ostrel::platform {
class InputInjector;  // platform/input_injection.h
}

namespace ostrel::api {

struct WsStreetViewTasks;
struct DashboardAssets;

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
  // What the Street View area starts for the WebSocket commands; null while it is not built in
  // (the commands then only stop the video and log that Street View is not available).
  std::shared_ptr<const WsStreetViewTasks> street_view_tasks;
  // The curated Matterport index (built on the first local search) and the catalog installer's
  // lock.
  std::shared_ptr<matterport::MatterportCatalogState> matterport_catalog =
      std::make_shared<matterport::MatterportCatalogState>();
  // The dashboard's script, style sheet and page policy as made from the settings at start-up;
  // null (a context built by hand): made from the current settings at each request.
  std::shared_ptr<const DashboardAssets> dashboard = nullptr;
};

// Builds the context from what start-up made: the client and the WebSocket Street View tasks
// are created here.
ApiContext make_api_context(runtime::RuntimeCommandSender commands, runtime::SharedStateHandle state,
                            StatusBroadcast events);

}  // namespace ostrel::api
