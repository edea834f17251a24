// Sketchfab's addresses and the tokens a request carries. Sections: addresses, tokens.
#include <utility>

#include <fmt/format.h>

#include "platform/env.h"
#include "sketchfab/sketchfab.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::sketchfab {

// ---- Addresses ----------------------------------------------------------------------------------

namespace {

std::string address_or_default(const std::optional<std::string>& setting, std::string_view fallback) {
  std::string_view given = setting ? trim_unicode(*setting) : std::string_view();
  if (given.empty()) given = fallback;
  std::string out(given);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

}  // namespace

SketchfabHosts sketchfab_hosts(const config::Config& config) {
  return SketchfabHosts{address_or_default(config.sketchfab_api_url, config::kDefaultSketchfabApiUrl),
                        address_or_default(config.sketchfab_site_url, config::kDefaultSketchfabSiteUrl)};
}

// ---- Tokens -------------------------------------------------------------------------------------

namespace {

// A variable counts when it exists, is UTF-8 and is not blank; its value is trimmed.
std::optional<std::string> env_value(const std::string& name) {
  const std::optional<std::string> raw = platform::get_env(name);
  if (!raw || !util::is_valid_utf8(*raw)) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<SketchfabToken> env_token(const std::string& name) {
  auto value = env_value(name);
  if (!value) return std::nullopt;
  return SketchfabToken{std::move(*value), std::nullopt, SketchfabTokenKind::ApiToken};
}

}  // namespace

std::optional<SketchfabToken> sketchfab_user_token(const SketchfabAuth& auth) {
  auto stored = auth.with_read([](const SketchfabAuthState& s) { return s.token; });
  if (stored) return stored;
  return env_token("SKETCHFAB_API_TOKEN");
}

std::optional<SketchfabToken> sketchfab_public_token() {
  if (auto first = env_token("OSTREL_SKETCHFAB_PUBLIC_API_TOKEN")) return first;
  return env_token("SKETCHFAB_PUBLIC_API_TOKEN");
}

bool sketchfab_token(const SketchfabAuth& auth) {
  return sketchfab_user_token(auth) || sketchfab_public_token();
}

bool sketchfab_oauth_config() {
  return env_value("SKETCHFAB_CLIENT_ID") && env_value("SKETCHFAB_CLIENT_SECRET") &&
         env_value("SKETCHFAB_REDIRECT_URI");
}

SketchfabError sketchfab_invalid(std::string message) {
  return SketchfabError{SketchfabError::Kind::Invalid, std::move(message)};
}

expected<std::string, SketchfabError> required_sketchfab_env(const std::string& name) {
  auto value = env_value(name);
  if (!value) return unexpected(sketchfab_invalid(fmt::format("{} is not configured", name)));
  return std::move(*value);
}

std::string sketchfab_authorization(const SketchfabToken& token) {
  return (token.kind == SketchfabTokenKind::OAuth ? "Bearer " : "Token ") + token.access_token;
}

std::optional<SketchfabToken> sketchfab_request_token(const SketchfabAuth& auth) {
  if (auto user = sketchfab_user_token(auth)) return user;
  return sketchfab_public_token();
}

}  // namespace ostrel::sketchfab
