// Sketchfab, the 3D-model site: its addresses from the settings, the tokens a request carries
// (the signed-in OAuth token, else the user's API token, else the public one) and the sign-in
// record that holds the OAuth token for this process's life, the listing rules of search
// results, the licence and visibility checks before a download with the attribution, and the
// readers of its JSON documents (json_members.h). The calls to the service (sign-in, search,
// download, import) are client.h. Tokens, the client secret and OAuth codes are never logged.
// Called from any thread.
//
// Sections: addresses, tokens and the sign-in, search results, checks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "util/expected.h"
#include "util/guarded.h"

namespace ostrel::sketchfab {

// Why a Sketchfab step cannot go on: a fixed text the caller can act on, and its kind: the input,
// the service's answer or the settings cannot be used (Invalid), the service refused the
// credentials or none is there (Unauthorized), or the download could not be stored (DiskFull).
struct SketchfabError {
  enum class Kind { Invalid, Unauthorized, DiskFull };
  Kind kind = Kind::Invalid;
  std::string message;
  bool operator==(const SketchfabError&) const = default;
};
SketchfabError sketchfab_invalid(std::string message);

// ---- Addresses ----------------------------------------------------------------------------------

// The addresses of the outside service from the settings: the Data API base (with its "/v3",
// no trailing "/") and the site that serves the OAuth endpoints (no trailing "/").
struct SketchfabHosts {
  std::string api_base;
  std::string site;
};
SketchfabHosts sketchfab_hosts(const config::Config& config);

// ---- Tokens and the sign-in ---------------------------------------------------------------------

// OAuth tokens go out as "Bearer {}", tokens from the environment as "Token {}".
enum class SketchfabTokenKind { OAuth, ApiToken };

struct SketchfabToken {
  std::string access_token;
  std::optional<std::string> refresh_token;  // only ever with an OAuth token
  SketchfabTokenKind kind = SketchfabTokenKind::ApiToken;
  bool operator==(const SketchfabToken&) const = default;
};

// The sign-in: `SharedState::sketchfab_auth`, in memory only, taken after the shared state's
// lock. Written only by the sign-in routes: the start sets `pending_state`, the callback clears it
// and sets `token`, the sign-out clears both.
struct SketchfabAuthState {
  std::optional<SketchfabToken> token;       // the last completed sign-in's (OAuth only)
  std::optional<std::string> pending_state;  // the state of the sign-in started last
};
using SketchfabAuth = Guarded<SketchfabAuthState>;

// The signed-in OAuth token, else SKETCHFAB_API_TOKEN; environment variables are read anew on
// every call and count only when valid UTF-8 and not blank (their value trimmed).
std::optional<SketchfabToken> sketchfab_user_token(const SketchfabAuth& auth);
// OSTREL_SKETCHFAB_PUBLIC_API_TOKEN, else SKETCHFAB_PUBLIC_API_TOKEN.
std::optional<SketchfabToken> sketchfab_public_token();
// Whether a user or a public token exists.
bool sketchfab_token(const SketchfabAuth& auth);
// Whether the client id, the client secret and the redirect address are all set.
bool sketchfab_oauth_config();
// The trimmed variable, or "{name} is not configured".
[[nodiscard]] expected<std::string, SketchfabError> required_sketchfab_env(const std::string& name);
// The Authorization header's value for the token.
std::string sketchfab_authorization(const SketchfabToken& token);
// The token a Sketchfab request carries: the user's, else the public one, else none.
std::optional<SketchfabToken> sketchfab_request_token(const SketchfabAuth& auth);

// ---- Search results ------------------------------------------------------------------------------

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

// ---- Checks ------------------------------------------------------------------------------------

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

// The licence class ("by", "by-nc-sa", "cc0", ...) of a model document.
std::optional<std::string> classify_sketchfab_license(const nlohmann::json& model);
// One of the seven Creative Commons classes, letter case ignored.
bool is_allowed_sketchfab_license(std::string_view license_class);
// Unpublished, private or with a restricted, unlisted or private visibility.
bool sketchfab_model_is_restricted(const nlohmann::json& model);
SketchfabAttribution sketchfab_attribution_of(const nlohmann::json& detail);
// Keys uid, name, viewer_url, creator, creator_url, license, license_url, provider; absent as null.
nlohmann::ordered_json serialize_sketchfab_attribution(const SketchfabAttribution& attribution);

}  // namespace ostrel::sketchfab
