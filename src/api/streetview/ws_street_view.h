// The Street View tasks of the WebSocket commands: the loading claim the session takes before it
// starts a load, the navigation step, the address lookup and the map-link load. Each task runs on a thread of
// its own (the loaders block) and owns copies of what it uses; it reports a refused or failed command to its
// own connection and hands a loaded panorama to the runtime loop with ShowStreetViewPano.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "api/http/context.h"
#include "api/http/ws_reply.h"

namespace ostrel::api {

inline constexpr std::string_view kWsStreetViewTarget = "ostrel_runtime::api";

// What the Street View area provides to the WebSocket commands. Each task runs on by itself
// (its own thread or task) and owns its copies; `maps_lookup` and `maps_url` must clear the
// loading flag when they end, `nav` tests, sets and clears it itself. `try_claim_loading` tests
// the loading flag under the Street View write lock and sets it when it was clear.
struct WsStreetViewTasks {
  using Task = std::function<void(std::string text, runtime::SharedStateHandle state, WsReplySender reply)>;
  std::function<bool(const runtime::SharedStateHandle& state)> try_claim_loading;
  Task maps_lookup;  // ws_maps_lookup
  Task maps_url;     // ws_maps_url_task
  Task nav;          // ws_nav_task
};

// Sends StopYoutube when a video is shown or being loaded: the Street View routes and commands
// do it before they load a panorama.
void stop_youtube_for_streetview(const ApiContext& ctx);

// Under the Street View write lock: sets `loading` when it was clear; false when a load runs.
bool try_claim_loading(const runtime::SharedStateHandle& state);

// Blocks (a task's own thread). Loads the panorama or the position a map link names, faces the
// link's heading, shows it and clears `loading` at its end, whichever way it ends.
void ws_maps_url_task(const runtime::SharedStateHandle& state, const WsReplySender& reply,
                      const runtime::RuntimeCommandSender& commands, std::string url);

// Blocks (a task's own thread). Geocodes the address, loads the panorama nearest to the first
// hit, shows it and clears `loading` at its end, whichever way it ends.
void ws_maps_lookup(const runtime::SharedStateHandle& state, const WsReplySender& reply,
                    const runtime::RuntimeCommandSender& commands, std::string address);

// Blocks (a task's own thread). One navigation step from the current panorama in the direction
// (trimmed and lower-cased), keeping the compass heading the viewer looks at; it takes and
// releases `loading` itself.
void ws_nav_task(const runtime::SharedStateHandle& state, const WsReplySender& reply,
                 const runtime::RuntimeCommandSender& commands, std::string direction);

// The tasks the WebSocket commands start, sending their loop commands on `commands`.
std::shared_ptr<const WsStreetViewTasks> make_ws_street_view_tasks(runtime::RuntimeCommandSender commands);

}  // namespace ostrel::api
