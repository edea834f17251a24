// The Sketchfab routes under /api/v1/sketchfab: the credentials and sign-in (which token a request
// carries, the OAuth authorization-code flow whose tokens live only in this process's memory), the
// model search with its listing filter and environment test, the model checks and the GLB archive
// download into temp/downloads, and the models placed in the object scene or loaded as its
// walkable environment. Tokens, the client secret, OAuth codes and the token request's body are
// never logged nor answered.
//
// Sections: credentials, search, checks and download, the scene routes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/context.h"
#include "api/error.h"
#include "api/router.h"
#include "config/config.h"
#include "json/json.h"
#include "sketchfab/sketchfab.h"
#include "util/guarded.h"

namespace ostrel::api {

// ---- Credentials ----------------------------------------------------------------------------------

using sketchfab::SketchfabAuthState;
using sketchfab::SketchfabHosts;
using sketchfab::SketchfabToken;
using sketchfab::SketchfabTokenKind;

// The shared state's sign-in record.
sketchfab::SketchfabAuth sketchfab_auth_of(const ApiContext& context);
// A failure of the Sketchfab area as an answer: INVALID_REQUEST with its text.
ApiError sketchfab_api_error(const sketchfab::SketchfabError& error);

HandlerResult sketchfab_auth_status(ApiRequest& request);
HandlerResult start_sketchfab_auth(ApiRequest& request);
boost::asio::awaitable<HandlerResult> sketchfab_auth_callback(ApiRequest& request);
HandlerResult clear_sketchfab_auth(ApiRequest& request);
HandlerResult sketchfab_capabilities(ApiRequest& request);

// ---- Search -----------------------------------------------------------------------------------------

// The archive cap of search and download (64 MiB) and the search's complexity caps.
inline constexpr std::uint64_t kSketchfabMaxArchiveBytes = 67'108'864;
inline constexpr std::uint64_t kSketchfabMaxVertexCount = 1'000'000;
inline constexpr std::uint64_t kSketchfabMaxFaceCount = 1'000'000;

// Up to 12 trimmed, non-blank names of `tags` (strings or objects with a string `name`).
std::vector<std::string> sketchfab_tag_names(const nlohmann::json& model);
// description, slug, staffpickedAt, publishedAt, then the texts of the first 8 elements of each
// of categories, collections and annotations.
std::vector<std::string> sketchfab_hint_texts(const nlohmann::json& model);
// archives.glb.faceCount when it is a non-negative integer.
std::optional<std::uint64_t> sketchfab_glb_face_count(const nlohmann::json& model);
// True when the lower-cased name, tags and hints hold one of the environment words.
bool classify_sketchfab_environment(const std::optional<std::string>& name,
                                    const std::vector<std::string>& tags,
                                    const std::vector<std::string>& hints);
// The listing filter of one search result.
bool is_listable_result(const nlohmann::json& model, bool user_authenticated);
// One listed model's summary, members in the answer's order.
nlohmann::ordered_json sketchfab_result_summary(const nlohmann::json& model);

boost::asio::awaitable<HandlerResult> search_sketchfab(ApiRequest& request);

// ---- Checks and download ------------------------------------------------------------------------

// Body of the download, spawn and environment-load routes: {"uid": "..."} or ["..."].
struct UidRequest {
  std::string uid;
};

struct SketchfabAttribution {
  std::string uid;
  std::string name;
  std::string provider = "Sketchfab";
  std::optional<std::string> viewer_url;
  std::optional<std::string> creator;
  std::optional<std::string> creator_url;
  std::optional<std::string> license;  // the display label
  std::optional<std::string> license_url;
  bool operator==(const SketchfabAttribution&) const = default;
};

// What a download hands its caller, who owns (and deletes) the file.
struct SketchfabDownload {
  SketchfabAttribution attribution;
  std::filesystem::path file;
  nlohmann::json detail;  // the model-detail document
};

// The licence class ("by", "by-nc-sa", "cc0", ...) of a model document.
std::optional<std::string> classify_sketchfab_license(const nlohmann::json& model);
// One of the seven Creative Commons classes, letter case ignored.
bool is_allowed_sketchfab_license(std::string_view license_class);
// Unpublished, private or with a restricted, unlisted or private visibility.
bool sketchfab_model_is_restricted(const nlohmann::json& model);
SketchfabAttribution sketchfab_attribution_of(const nlohmann::json& detail);
// Keys uid, name, viewer_url, creator, creator_url, license, license_url, provider; absent as null.
nlohmann::ordered_json serialize_sketchfab_attribution(const SketchfabAttribution& attribution);

// The checks in their order, then the archive streamed into
// temp/downloads/sketchfab-{uid}-{uuid}.glb. On every failure no file of this call is left.
boost::asio::awaitable<expected<SketchfabDownload, ApiError>> download_sketchfab_model(
    const ApiContext& context, std::string uid);

boost::asio::awaitable<HandlerResult> download_sketchfab(ApiRequest& request);

// ---- The scene routes -----------------------------------------------------------------------------

// A spawn is refused once the scene holds more than this many objects.
inline constexpr std::size_t kSketchfabSpawnObjectThreshold = 4;

boost::asio::awaitable<HandlerResult> spawn_sketchfab(ApiRequest& request);
boost::asio::awaitable<HandlerResult> load_sketchfab_environment(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::UidRequest> {
  static const Record<ostrel::api::UidRequest>& record();
};
