// The Sketchfab OAuth sign-in (the authorization-code flow) and the request helpers the calls to
// the service share. The token lives only in the sign-in record, in this process's memory.
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "json/json.h"
#include "sketchfab/client.h"
#include "util/percent.h"
#include "util/uuid.h"

namespace ostrel::sketchfab {

// ---- Requests -----------------------------------------------------------------------------------

SketchfabError sketchfab_status_error(std::string_view label, long status) {
  return SketchfabError{status == 401 ? SketchfabError::Kind::Unauthorized : SketchfabError::Kind::Invalid,
                        fmt::format("{} failed with HTTP {}", label, util::http_status_text(status))};
}

// ---- Sign-in ------------------------------------------------------------------------------------

namespace {

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The token request's form body: each value percent-encoded as one component.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += util::percent_encode(value);
  }
  return out;
}

// The token endpoint's answer read as the sign-in's OAuth token.
expected<SketchfabToken, SketchfabError> read_token_answer(util::HttpResponse& answer) {
  if (answer.status < 200 || answer.status > 299) {
    return unexpected(SketchfabError{
        SketchfabError::Kind::Unauthorized,
        fmt::format("Sketchfab OAuth failed with HTTP {}", util::http_status_text(answer.status))});
  }
  auto parsed = json::parse_value(answer.body);
  wipe(answer.body);
  if (!parsed)
    return unexpected(
        sketchfab_invalid(fmt::format("Sketchfab OAuth response invalid: {}", parsed.error().to_string())));
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string())
    return unexpected(sketchfab_invalid("OAuth response missing access token"));
  SketchfabToken token{doc["access_token"].get<std::string>(), std::nullopt, SketchfabTokenKind::OAuth};
  if (doc.contains("refresh_token") && doc["refresh_token"].is_string())
    token.refresh_token = doc["refresh_token"].get<std::string>();
  return token;
}

}  // namespace

expected<std::string, SketchfabError> start_sketchfab_sign_in(const SketchfabAuth& auth,
                                                              const SketchfabHosts& hosts) {
  auto client_id = required_sketchfab_env("SKETCHFAB_CLIENT_ID");
  if (!client_id) return unexpected(std::move(client_id.error()));
  auto redirect_uri = required_sketchfab_env("SKETCHFAB_REDIRECT_URI");
  if (!redirect_uri) return unexpected(std::move(redirect_uri.error()));
  const std::string state = Uuid::new_v4().to_string();
  auth.with_write([&](SketchfabAuthState& s) { s.pending_state = state; });
  return fmt::format("{}/oauth2/authorize/?response_type=code&client_id={}&redirect_uri={}&state={}",
                     hosts.site, util::percent_encode(*client_id), util::percent_encode(*redirect_uri),
                     util::percent_encode(state));
}

expected<void, SketchfabError> complete_sketchfab_sign_in(const util::HttpClient& client,
                                                          const SketchfabHosts& hosts,
                                                          const SketchfabAuth& auth, std::string code,
                                                          std::string_view state, std::stop_token cancel) {
  const bool matched = auth.with_write([&](SketchfabAuthState& s) {
    if (!s.pending_state || *s.pending_state != state) return false;
    s.pending_state.reset();
    return true;
  });
  if (!matched) return unexpected(sketchfab_invalid("invalid OAuth state"));

  auto client_id = required_sketchfab_env("SKETCHFAB_CLIENT_ID");
  if (!client_id) return unexpected(std::move(client_id.error()));
  auto client_secret = required_sketchfab_env("SKETCHFAB_CLIENT_SECRET");
  if (!client_secret) return unexpected(std::move(client_secret.error()));
  auto redirect_uri = required_sketchfab_env("SKETCHFAB_REDIRECT_URI");
  if (!redirect_uri) return unexpected(std::move(redirect_uri.error()));

  util::HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = hosts.site + "/oauth2/token/";
  exchange.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  exchange.max_response_bytes = kSketchfabMaxJsonBytes;
  exchange.cancel = std::move(cancel);
  // The body holds the code and the client secret: it is wiped once sent and never logged.
  exchange.body = form_body({{"grant_type", "authorization_code"},
                             {"code", code},
                             {"client_id", *client_id},
                             {"client_secret", *client_secret},
                             {"redirect_uri", *redirect_uri}});
  wipe(*client_secret);
  wipe(code);
  auto answer = client.send(exchange);
  wipe(*exchange.body);
  if (!answer)
    return unexpected(sketchfab_invalid(fmt::format("Sketchfab OAuth failed: {}", answer.error().text)));
  auto token = read_token_answer(*answer);
  if (!token) return unexpected(std::move(token.error()));
  auth.with_write([&](SketchfabAuthState& s) { s.token = std::move(*token); });
  return {};
}

}  // namespace ostrel::sketchfab
