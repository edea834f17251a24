// The local Matterport search and the scene catalog: where the catalog and its manifest are,
// the once-per-process build of the curated index from the index files (else the built-in seed),
// the download, verification, decompression and installation of a new catalog, and the routes
// GET /api/v1/matterport/search, GET /api/v1/scene-catalog/status and
// POST /api/v1/scene-catalog/update.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/error.h"
#include "api/http/router.h"
#include "api/matterport_catalog_state.h"
#include "config/config.h"
#include "json/json.h"
#include "matterport/curated_index.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::api {

// ---- Where things are ------------------------------------------------------------------------

inline constexpr std::string_view kDefaultSceneCatalogManifestUrl =
    "https://github.com/ostrel-vuriduzev/scene-catalog/releases/latest/download/"
    "ostrel-scene-catalog.manifest.json";

// OSTREL_SCENE_CATALOG_MANIFEST_URL, else OSTREL_MATTERPORT_INDEX_MANIFEST_URL (trimmed, set,
// UTF-8, not blank), else kDefaultSceneCatalogManifestUrl. Never empty.
std::string scene_catalog_manifest_url();
// The roaming application-data folder ("." when unknown) / Ostrel / VuriduzevIrezeza /
// scene_catalog / ostrel-scene-catalog.json. Never the data folder.
std::filesystem::path default_scene_catalog_path();
// OSTREL_SCENE_CATALOG_PATH, else OSTREL_MATTERPORT_INDEX, else default_scene_catalog_path().
std::filesystem::path scene_catalog_path();

// The viewer and space-page origins of the settings.
matterport::MatterportOrigins matterport_origins_from(const config::Config& config);

// ---- The curated index -------------------------------------------------------------------------

// The index files, in reading order, each path once: OSTREL_MATTERPORT_INDEX, the default
// catalog path, scene_catalog_path(), data/matterport_index.json in the working folder and in
// the executable's folder.
std::vector<std::filesystem::path> matterport_index_candidates();
// OSTREL_MATTERPORT_INDEX_ONLY is "true", "yes" or "1" (trimmed, ASCII case ignored).
bool matterport_index_only();

// Files larger than this are passed over like unreadable ones (the largest installed catalog).
inline constexpr std::uint64_t kMaxIndexFileBytes = 1'073'741'824;

// Every candidate that reads as an index document gives its spaces (unreadable, oversized or
// invalid files give none, without a message); all spaces are ranked together. Without any
// space: empty when `index_only`, else the seed's spaces. Blocking (file reads).
matterport::MatterportIndex build_matterport_index(const std::vector<std::filesystem::path>& candidates,
                                                   bool index_only, matterport::MatterportOrigins origins);

// The process's index, built on the first call from the candidates and the environment of that
// moment; a call during the build waits for it. Blocking: call it on a blocking worker.
std::shared_ptr<const matterport::MatterportIndex> matterport_index(
    MatterportCatalogState& state, const matterport::MatterportOrigins& origins);
// Whether the index has been built; never starts a build. Called from any thread.
bool matterport_index_loaded(const MatterportCatalogState& state);

// ---- The scene catalog -----------------------------------------------------------------------

struct SceneCatalogManifestChunk {
  std::string url;
  std::optional<std::uint64_t> size;
  std::string sha256;
};

struct SceneCatalogManifest {
  std::string version;
  std::optional<std::string> format;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::string> compressed_sha256;
  std::optional<std::uint64_t> compressed_size;
  std::uint64_t uncompressed_size = 0;
  std::string uncompressed_sha256;
  std::vector<SceneCatalogManifestChunk> chunks;
};

struct SceneCatalogUpdateRequest {
  std::optional<std::string> manifest_url;
};

struct SceneCatalogUpdateResponse {
  bool updated = true;
  std::string version;
  std::string local_path;
  std::uint64_t uncompressed_size = 0;
  std::string uncompressed_sha256;
  std::uint64_t compressed_size = 0;
  bool restart_required = false;
  std::string message;
};

inline constexpr std::uint64_t kMaxSceneCatalogManifestBytes = 1'048'576;
inline constexpr std::uint64_t kMaxSceneCatalogPayloadBytes = 536'870'912;
inline constexpr std::uint64_t kMaxSceneCatalogBytes = 1'073'741'824;

// Downloads the manifest (the request's address when not blank, else
// scene_catalog_manifest_url()), checks it, streams the payload into the work folder beside the
// target while hashing it, decodes it (every zstd frame, stopping once the output passes the
// declared size), verifies sizes and digests and moves the catalog onto scene_catalog_path().
// A failure leaves the installed file as it was. Installations run one at a time. Blocking:
// run it on the transfer pool (the stop token ends its downloads and its decoding).
[[nodiscard]] expected<SceneCatalogUpdateResponse, ApiError> install_scene_catalog(
    const util::HttpClient& client, MatterportCatalogState& state,
    const std::optional<std::string>& manifest_url, std::stop_token cancel = {});

// ---- Routes ----------------------------------------------------------------------------------

// GET /api/v1/matterport/search?q=&limit=: the curated index only, never Matterport's site.
boost::asio::awaitable<HandlerResult> search_matterport(ApiRequest& request);
// GET /api/v1/scene-catalog/status: where the catalog is and whether the index is built.
boost::asio::awaitable<HandlerResult> scene_catalog_status(ApiRequest& request);
// POST /api/v1/scene-catalog/update {"manifest_url"?}: install_scene_catalog's answer, or 400.
boost::asio::awaitable<HandlerResult> update_scene_catalog(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::SceneCatalogManifestChunk> {
  static const Record<ostrel::api::SceneCatalogManifestChunk>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::SceneCatalogManifest> {
  static const Record<ostrel::api::SceneCatalogManifest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::SceneCatalogUpdateRequest> {
  static const Record<ostrel::api::SceneCatalogUpdateRequest>& record();
};
