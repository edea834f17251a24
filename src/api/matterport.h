// The Matterport routes of the control API: the two credentials (the browser-safe SDK key and
// the server-side Model API token) with their lookups and change guard, the live-scene routes
// that stage and remove a space for the dashboard's SDK iframe, the sweep route that projects a
// selected sweep's own skybox, and the Model API inspection. Every handler runs on the control
// server thread; the runtime loop is reached only by command.
//
// Sources: matterport_credentials.cpp (credentials), matterport_scenes.cpp (live scene and
// sweeps), matterport_skybox.cpp (the skybox lookup), matterport_inspect.cpp (inspection).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/http/coro.h"
#include "api/http/router.h"
#include "api/matterport_assets.h"
#include "image/image.h"
#include "json/json.h"
#include "runtime/shared_state.h"
#include "util/http_client.h"

namespace ostrel::api {

// ---- Credentials ------------------------------------------------------------------------------

// Where a credential was found: "stored" (the settings) or "environment".
enum class CredentialSource { Stored, Environment };
std::string_view credential_source_json(CredentialSource source);

// A credential text, trimmed and never empty, with its source. The token is a secret: never
// log it or put it into an answer.
struct MatterportCredential {
  std::string text;
  CredentialSource source = CredentialSource::Stored;
};

// The setting when it holds more than blanks, else the first environment variable, else the
// second; a first variable of blanks hides the second. Environment variables are read afresh
// on each call. Called from any thread; holds the shared-state read lock only to copy the
// setting.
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

// What a lookup needs of the settings, copied under the read lock before it starts.
struct MatterportNetwork {
  std::string model_api_url;  // the GraphQL endpoint
  MatterportHosts hosts;
  // Each source's own client: 15 s to connect, 45 s per request, the test network settings.
  util::HttpClientOptions client;
};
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

// ---- The sweep skybox lookup --------------------------------------------------------------------

struct NativeSkybox {
  image::SharedEquirectImage image;
  std::string message;  // the sentence for the operator
};
// Why no image could be had: the official source's sentence, a blank, the public one's.
struct NativeSkyboxNotFound {
  std::string message;
};
using NativeSkyboxOutcome = std::variant<NativeSkybox, NativeSkyboxNotFound>;

// The sweep's six 2K faces through the Model API (when a token is given), else through the
// public Showcase documents, downloaded and made one equirectangular picture. Takes no lock;
// several may run at once. The token goes only into the Model API's Authorization header.
boost::asio::awaitable<NativeSkyboxOutcome> resolve_native_skybox(MatterportNetwork net,
                                                                  std::optional<std::string> token,
                                                                  std::string sid, std::string sweep);

// An error body as one line: white-space runs made one blank, at most 360 characters (code
// points), "..." appended when cut.
std::string error_body_snippet(std::string_view body);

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
