// The network side of Matterport skyboxes: the asset host allowlist, the public Showcase
// documents (player files metadata and catalog), the scan of a document for a sweep's six
// cube faces, and the download, check and conversion of the faces into one equirectangular
// picture. Redirects are followed here, one hop at a time, each hop passing the allowlist
// before it is requested. Nothing here touches shared state.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http/coro.h"
#include "api/http/error.h"
#include "config/config.h"
#include "image/image.h"
#include "matterport/matterport.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::api {

inline constexpr std::string_view kMatterportTarget = "ostrel_runtime::api::matterport";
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

// Appends the Model API credential's Authorization header (Basic or Bearer,
// matterport::model_api_authorization_value) to the request. The value is a secret: the HTTP client
// never puts header values into its errors or logs, and callers never log the request.
void model_api_authorization(util::HttpRequest& request, std::string_view token);

// Accepts an absolute https address whose host is the viewer's or ends in "." and an allowlisted
// domain; INVALID_REQUEST otherwise.
[[nodiscard]] expected<void, ApiError> check_public_asset_url(const MatterportHosts& hosts,
                                                              std::string_view address);

// GETs a public document (player files metadata or Showcase catalog) with the viewer's headers
// and reads it as JSON (at most 16 MiB). The client is used on the transfer pool.
boost::asio::awaitable<expected<nlohmann::json, ApiError>> fetch_public_player_metadata(
    std::shared_ptr<const util::HttpClient> client, MatterportHosts hosts, std::string address,
    std::string referer);

// Downloads the first six faces in order, each checked before the next is asked for, and
// converts them; at least six addresses are needed.
boost::asio::awaitable<expected<image::EquirectImage, ApiError>> fetch_skybox_equirect(
    std::shared_ptr<const util::HttpClient> client, MatterportHosts hosts, std::vector<std::string> faces);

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
using PublicScanOutcome = std::variant<PublicScanNotFound, PublicScanFound, ApiError>;

// Finds the sweep's six faces in the document (its object, else the best directory group of
// face file names) and fetches them; not found when fewer than six allowlisted ones exist.
boost::asio::awaitable<PublicScanOutcome> scan_public_skybox_candidates(PublicScanInput input);

}  // namespace ostrel::api
