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

#include "api/http/context.h"
#include "api/http/error.h"
#include "api/http/router.h"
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

using sketchfab::classify_sketchfab_environment;
using sketchfab::is_listable_result;
using sketchfab::kSketchfabMaxArchiveBytes;
using sketchfab::kSketchfabMaxFaceCount;
using sketchfab::kSketchfabMaxVertexCount;
using sketchfab::sketchfab_glb_face_count;
using sketchfab::sketchfab_hint_texts;
using sketchfab::sketchfab_result_summary;
using sketchfab::sketchfab_tag_names;

boost::asio::awaitable<HandlerResult> search_sketchfab(ApiRequest& request);

// ---- Checks and download ------------------------------------------------------------------------

// Body of the download, spawn and environment-load routes: {"uid": "..."} or ["..."].
struct UidRequest {
  std::string uid;
};

using sketchfab::SketchfabAttribution;

// What a download hands its caller, who owns (and deletes) the file.
struct SketchfabDownload {
  SketchfabAttribution attribution;
  std::filesystem::path file;
  nlohmann::json detail;  // the model-detail document
};

using sketchfab::classify_sketchfab_license;
using sketchfab::is_allowed_sketchfab_license;
using sketchfab::serialize_sketchfab_attribution;
using sketchfab::sketchfab_attribution_of;
using sketchfab::sketchfab_model_is_restricted;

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
