// The network side of Matterport spaces: the settings the clients are made from, the asset host
// allowlist, the public Showcase documents (player files metadata and catalog), the scan of a
// document for a sweep's six cube faces, their download, check and conversion into one
// equirectangular picture, the skybox lookup of a selected sweep (the official Model API with a
// token, else the public fallback) and the Model API inspection of one space. Redirects of the
// public assets are followed one hop at a time, each hop passing the allowlist before it is
// requested; the Model API request follows none, so the token reaches only its endpoint.
// Everything here blocks (run it on a transfer thread, its stop token ends the transfers),
// takes no lock and touches no shared state; several calls may run at once.
//
// Sections: errors, settings, public assets, the skybox lookup, inspection.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "image/image.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::matterport {

// ---- Errors -------------------------------------------------------------------------------------

// Why a Matterport step failed: the input or an answer cannot be used (Invalid), or the outside
// service could not be reached or refused (Unavailable). The message is the operator's text.
struct MatterportError {
  enum class Kind { Invalid, Unavailable };
  Kind kind = Kind::Invalid;
  std::string message;
  bool operator==(const MatterportError&) const = default;
};
MatterportError matterport_invalid(std::string message);
MatterportError matterport_unavailable(std::string message);

inline constexpr std::string_view kMatterportTarget = "ostrel_runtime::api::matterport";

// ---- Settings -----------------------------------------------------------------------------------

// Largest public document (16 MiB) and largest face body (128 MiB) taken.
inline constexpr std::uint64_t kMaxPublicDocumentBytes = 16'777'216;
inline constexpr std::uint64_t kMaxSkyboxFaceBytes = 134'217'728;
// Largest face side decoded: the picture made of six faces of side N takes 32 N^2 bytes.
inline constexpr std::uint32_t kMaxSkyboxFaceSide = 8192;
inline constexpr unsigned kMaxAssetRedirects = 10;

// The viewer and the allowlist, from the settings.
struct MatterportHosts {
  std::string viewer_origin;         // "https://host[:port]", no trailing "/"
  std::string viewer_host;           // its host, ASCII lower-cased, without the port
  std::vector<std::string> domains;  // suffixes, lower-cased: a host ending in "." + one passes
  std::string viewer_base() const { return viewer_origin + "/"; }
};
MatterportHosts matterport_hosts_from(const config::Config& config);

// What a lookup needs of the settings, copied before it starts.
struct MatterportNetwork {
  std::string model_api_url;  // the GraphQL endpoint
  MatterportHosts hosts;
  // Each source's own client: 15 s to connect, 45 s per request, the test network settings.
  util::HttpClientOptions client;
};
MatterportNetwork matterport_network_from(const config::Config& config);

// Appends the Model API credential's Authorization header (Basic or Bearer,
// model_api_authorization_value) to the request. The value is a secret: the HTTP client never
// puts header values into its errors or logs, and callers never log the request.
void model_api_authorization(util::HttpRequest& request, std::string_view token);

// ---- Public assets ------------------------------------------------------------------------------

// Accepts an absolute https address whose host is the viewer's or ends in "." and an allowlisted
// domain; Invalid otherwise.
[[nodiscard]] expected<void, MatterportError> check_public_asset_url(const MatterportHosts& hosts,
                                                                     std::string_view address);

// GETs a public document (player files metadata or Showcase catalog) with the viewer's headers
// and reads it as JSON (at most 16 MiB).
[[nodiscard]] expected<nlohmann::json, MatterportError> fetch_public_player_metadata(
    const util::HttpClient& client, const MatterportHosts& hosts, const std::string& address,
    const std::string& referer, std::stop_token cancel = {});

// Downloads the first six faces in order, each checked before the next is asked for, and
// converts them; at least six addresses are needed.
[[nodiscard]] expected<image::EquirectImage, MatterportError> fetch_skybox_equirect(
    const util::HttpClient& client, const MatterportHosts& hosts, const std::vector<std::string>& faces,
    std::stop_token cancel = {});

struct PublicScanInput {
  std::shared_ptr<const util::HttpClient> client;
  std::string sid;
  std::string sweep;  // as the operator's selection gave it
  nlohmann::json document;
  std::string url_template;
  std::string source;  // names the document in log lines and messages
  MatterportHosts hosts;
};

struct PublicScanNotFound {};
struct PublicScanFound {
  image::EquirectImage image;
  std::string message;
};
using PublicScanOutcome = std::variant<PublicScanNotFound, PublicScanFound, MatterportError>;

// Finds the sweep's six faces in the document (its object, else the best directory group of
// face file names) and fetches them; not found when fewer than six allowlisted ones exist.
PublicScanOutcome scan_public_skybox_candidates(const PublicScanInput& input, std::stop_token cancel = {});

// ---- The skybox lookup --------------------------------------------------------------------------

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
// public Showcase documents, downloaded and made one equirectangular picture. The token goes
// only into the Model API's Authorization header.
NativeSkyboxOutcome resolve_native_skybox(const MatterportNetwork& net, std::optional<std::string> token,
                                          const std::string& sid, const std::string& sweep,
                                          std::stop_token cancel = {});

// An error body as one line: white-space runs made one blank, at most 360 characters (code
// points), "..." appended when cut.
std::string error_body_snippet(std::string_view body);

// ---- Inspection ---------------------------------------------------------------------------------

// What the Model API says of one space's model.
struct ModelInspection {
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;  // its name, else its label
  std::vector<std::string> api_errors;    // the GraphQL errors, then "HTTP {status}" outside 2xx
};

// One model query to the endpoint with the token, through the given client (no redirect
// followed). Invalid when the request fails or the answer is not JSON.
[[nodiscard]] expected<ModelInspection, MatterportError> inspect_matterport_model(
    const util::HttpClient& client, const std::string& model_api_url, const std::string& token,
    const std::string& sid, std::stop_token cancel = {});

}  // namespace ostrel::matterport
