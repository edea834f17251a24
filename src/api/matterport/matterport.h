// The Matterport routes of the control API: the two credentials (the browser-safe SDK key and
// the server-side Model API token) with their lookups and change guard, the live-scene routes
// that stage and remove a space for the dashboard's SDK iframe, the sweep route that projects a
// selected sweep's own skybox, and the Model API inspection. Every handler runs on the control
// server thread; the runtime loop is reached only by command.
//
// The credentials' rules, the asset fetches, the skybox lookup and the Model API inspection are
// the matterport area's; these routes read the request, call it and answer.
// Sources: matterport_credentials.cpp (credentials), matterport_scenes.cpp (live scene and
// sweeps), matterport_inspect.cpp (inspection).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/http/coro.h"
#include "api/http/error.h"
#include "api/http/router.h"
#include "json/json.h"
#include "matterport/credentials.h"
#include "matterport/network.h"
#include "runtime/shared_state.h"

namespace ostrel::api {

using matterport::kMatterportTarget;

// A failure of the matterport area as an answer: INVALID_REQUEST, or VIDEO_NOT_AVAILABLE when
// the outside service could not be used.
ApiError matterport_api_error(const matterport::MatterportError& error);

// ---- Credentials ------------------------------------------------------------------------------

using matterport::credential_source_json;
using matterport::CredentialSource;
using matterport::MatterportCredential;

// The setting's credential, else the environment's (matterport::find_matterport_credential).
// Called from any thread; holds the shared-state read lock only to copy the setting.
std::optional<MatterportCredential> matterport_sdk_key(const runtime::SharedStateHandle& state);
std::optional<MatterportCredential> matterport_api_token(const runtime::SharedStateHandle& state);

// Who may change a stored credential: a private or loopback peer (the socket's address, never a
// forwarding header), anyone when no dashboard API key is set, or a caller presenting that key.
// INVALID_REQUEST otherwise.
[[nodiscard]] expected<void, ApiError> check_credential_change_allowed(
    const runtime::SharedStateHandle& state, const std::optional<IpAddress>& peer, const Headers& headers);

struct SetMatterportSdkKeyRequest {
  std::string sdk_key;
};
struct SetMatterportApiTokenRequest {
  std::string api_token;
};

// GET, POST and DELETE /api/v1/matterport/sdk-key and /api-token.
HandlerResult get_matterport_sdk_key_status(ApiRequest& request);
boost::asio::awaitable<HandlerResult> set_matterport_sdk_key(ApiRequest& request);
HandlerResult clear_matterport_sdk_key(ApiRequest& request);
HandlerResult get_matterport_api_token_status(ApiRequest& request);
boost::asio::awaitable<HandlerResult> set_matterport_api_token(ApiRequest& request);
HandlerResult clear_matterport_api_token(ApiRequest& request);

// ---- Network settings of the Matterport clients -------------------------------------------------

using matterport::matterport_hosts_from;
using matterport::MatterportHosts;
using matterport::MatterportNetwork;
// The settings' network record, copied under the read lock before a lookup starts.
MatterportNetwork matterport_network(const runtime::SharedStateHandle& state);

// ---- Live scene and sweeps ----------------------------------------------------------------------

// Bodies of POST /matterport/load and /matterport/load-sweep: the first present of the space
// members names the space (null counts as absent).
struct MatterportLoadRequest {
  std::optional<std::string> input;
  std::optional<std::string> url;
  std::optional<std::string> id;
  std::optional<std::string> sid;
};
struct MatterportLoadSweepRequest {
  std::optional<std::string> input;
  std::optional<std::string> url;
  std::optional<std::string> sid;
  std::string sweep_id;
};

HandlerResult get_matterport_state(ApiRequest& request);
boost::asio::awaitable<HandlerResult> load_matterport(ApiRequest& request);
HandlerResult unload_matterport(ApiRequest& request);
HandlerResult matterport_capabilities(ApiRequest& request);
boost::asio::awaitable<HandlerResult> load_matterport_sweep(ApiRequest& request);

// ---- Inspection -------------------------------------------------------------------------------

// GET /api/v1/matterport/inspect?input=...
boost::asio::awaitable<HandlerResult> inspect_matterport(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::SetMatterportSdkKeyRequest> {
  static const Record<ostrel::api::SetMatterportSdkKeyRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::SetMatterportApiTokenRequest> {
  static const Record<ostrel::api::SetMatterportApiTokenRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::MatterportLoadRequest> {
  static const Record<ostrel::api::MatterportLoadRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::MatterportLoadSweepRequest> {
  static const Record<ostrel::api::MatterportLoadSweepRequest>& record();
};
