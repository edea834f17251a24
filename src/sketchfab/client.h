// The calls to Sketchfab: the OAuth sign-in (the authorize address and the code's exchange for a
// token), the model search with its listing filter, the model checks and the GLB archive download
// in their fixed order, and the import of a downloaded archive as the Sketchfab asset it is.
// Every call blocks: run it on a transfer thread and hand it that thread's stop token, which ends
// its requests at once. Tokens, the client secret, OAuth codes and the token request's body are
// never logged nor put into an error.
//
// Sections: requests, sign-in, search, download, import.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model_asset/model_import.h"
#include "sketchfab/sketchfab.h"
#include "util/expected.h"
#include "util/http_client.h"

namespace ostrel::sketchfab {

// ---- Requests -----------------------------------------------------------------------------------

// The largest JSON answer read from the Data API or the token endpoint.
inline constexpr std::uint64_t kSketchfabMaxJsonBytes = 16ull * 1024 * 1024;

// "{label} failed with HTTP {status text}": Unauthorized for 401, Invalid otherwise.
SketchfabError sketchfab_status_error(std::string_view label, long status);

// ---- Sign-in ------------------------------------------------------------------------------------

// The authorize address for SKETCHFAB_CLIENT_ID and SKETCHFAB_REDIRECT_URI with a new state, which
// becomes the sign-in's pending one. Invalid when a variable is missing.
[[nodiscard]] expected<std::string, SketchfabError> start_sketchfab_sign_in(const SketchfabAuth& auth,
                                                                            const SketchfabHosts& hosts);

// The callback's code exchanged for a token: the state must be the pending one (which is cleared),
// then the three variables, then the token endpoint's answer. On success the token is the
// sign-in's. The code and the client secret are wiped once sent.
[[nodiscard]] expected<void, SketchfabError> complete_sketchfab_sign_in(
    const util::HttpClient& client, const SketchfabHosts& hosts, const SketchfabAuth& auth, std::string code,
    std::string_view state, std::stop_token cancel = {});

// ---- Search -------------------------------------------------------------------------------------

// The listed results, and the token flags as they hold once the answer came.
struct SketchfabSearch {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  bool authenticated = false;  // a user or a public token
  bool user_authenticated = false;
  bool public_access = false;
};

// One search of downloadable GLB models under the caps, `limit` clamped to 1..24 (12 without
// one), with the user's token, else the public one, else none.
[[nodiscard]] expected<SketchfabSearch, SketchfabError> search_sketchfab_models(
    const util::HttpClient& client, const SketchfabHosts& hosts, const SketchfabAuth& auth,
    std::string_view text, std::optional<std::uint64_t> limit, std::stop_token cancel = {});

// ---- Download -----------------------------------------------------------------------------------

// What a download hands its caller, who owns (and deletes) the file.
struct SketchfabDownload {
  SketchfabAttribution attribution;
  std::filesystem::path file;
  nlohmann::json detail;  // the model-detail document
};

// The checks in their order (the UID, a token, the model detail, the content policy, the download
// links and the GLB entry), then the archive streamed under the 64 MiB cap into
// `downloads_dir`/sketchfab-{uid}-{uuid}.glb. On every failure no file of this call is left.
[[nodiscard]] expected<SketchfabDownload, SketchfabError> download_sketchfab_model(
    const util::HttpClient& client, const SketchfabHosts& hosts, const SketchfabAuth& auth,
    const std::filesystem::path& downloads_dir, std::string_view uid, std::stop_token cancel = {});

// Removes a downloaded file; the outcome does not matter.
void remove_sketchfab_file(const std::filesystem::path& file);

// ---- Import -------------------------------------------------------------------------------------

// A model placed in the object scene, or the walkable environment.
enum class SketchfabImportKind { Object, Environment };

// Whether the model detail looks like a walkable place (its name, tags and hints).
bool sketchfab_looks_like_environment(const nlohmann::json& detail);

// The downloaded GLB imported with the source name "{name}.glb" and its metadata relabelled as the
// Sketchfab asset it is (the counts stay); the file is removed whatever the outcome. The error
// is "Sketchfab import failed: ..." ("Sketchfab environment import failed: ..." for an
// environment).
[[nodiscard]] expected<model_asset::ModelImport, SketchfabError> import_sketchfab_download(
    const SketchfabDownload& download, SketchfabImportKind kind);

}  // namespace ostrel::sketchfab
