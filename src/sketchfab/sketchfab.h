// Sketchfab, the 3D-model site: its addresses from the settings, the tokens a request carries
// (the signed-in OAuth token, else the user's API token, else the public one) and the sign-in
// record that holds the OAuth token for this process's life, and the readers of its JSON
// documents (json_members.h). Tokens, the client secret and OAuth codes are never logged.
// Called from any thread.
#pragma once
#include <optional>
#include <string>

#include "config/config.h"
#include "util/expected.h"
#include "util/guarded.h"

namespace ostrel::sketchfab {

// Why a Sketchfab step cannot go on: a fixed text the caller can act on.
struct SketchfabError {
  std::string message;
  bool operator==(const SketchfabError&) const = default;
};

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

}  // namespace ostrel::sketchfab
