// The Sketchfab sign-in and capability routes, and the outside request helpers the Sketchfab
// routes share. Sections: requests, credentials, the sign-in and capability routes.
#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/sketchfab.h"
#include "api/sketchfab_request.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace ostrel::api {

// ---- Requests ----------------------------------------------------------------------------------

using sketchfab::sketchfab_hosts;

boost::asio::awaitable<SketchfabHosts> read_sketchfab_hosts(const ApiContext& context) {
  const auto hosts_of = [](const runtime::SharedState& s) { return sketchfab_hosts(s.config); };
  co_return co_await read_shared(context.state, hosts_of);
}

boost::asio::awaitable<expected<util::HttpResponse, util::HttpError>> send_sketchfab_request(
    const ApiContext& context, util::HttpRequest request) {
  const std::shared_ptr<const util::HttpClient> client = context.http;
  const auto send = [&](std::stop_token cancel) {
    request.cancel = std::move(cancel);
    return client->send(request);
  };
  co_return co_await run_transfer(send);
}

ApiError sketchfab_status_error(std::string_view label, long status) {
  return new_api_error(status == 401 ? ApiErrorCode::Unauthorized : ApiErrorCode::InvalidRequest,
                       fmt::format("{} failed with HTTP {}", label, util::http_status_text(status)));
}

expected<nlohmann::json, std::string> parse_sketchfab_json(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value) return unexpected(value.error().to_string());
  return std::move(*value);
}

// ---- Credentials -------------------------------------------------------------------------------

namespace {

using sketchfab::sketchfab_oauth_config;
using sketchfab::sketchfab_public_token;

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The variable, or its absence as the routes answer it.
expected<std::string, ApiError> required_sketchfab_env(const std::string& name) {
  auto value = sketchfab::required_sketchfab_env(name);
  if (!value) return unexpected(sketchfab_api_error(value.error()));
  return std::move(*value);
}

}  // namespace

sketchfab::SketchfabAuth sketchfab_auth_of(const ApiContext& context) {
  return context.state.with_read([](const runtime::SharedState& s) { return s.sketchfab_auth; });
}

ApiError sketchfab_api_error(const sketchfab::SketchfabError& error) { return invalid(error.message); }

// ---- The sign-in and capability routes ---------------------------------------------------------

HandlerResult sketchfab_auth_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const std::optional<SketchfabToken> user = sketchfab::sketchfab_user_token(sketchfab_auth_of(*context));
  const bool has_public = sketchfab_public_token().has_value();
  nlohmann::ordered_json body;
  body["authenticated"] = user.has_value() || has_public;
  body["token_source"] = user ? "user" : has_public ? "public" : "none";
  body["public_access_available"] = has_public;
  body["oauth_configured"] = sketchfab_oauth_config();
  body["refresh_available"] = user && user->refresh_token.has_value();
  return Reply(json_text_response(body.dump()));
}

HandlerResult start_sketchfab_auth(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  auto client_id = required_sketchfab_env("SKETCHFAB_CLIENT_ID");
  if (!client_id) return unexpected(std::move(client_id.error()));
  auto redirect_uri = required_sketchfab_env("SKETCHFAB_REDIRECT_URI");
  if (!redirect_uri) return unexpected(std::move(redirect_uri.error()));
  const std::string state = Uuid::new_v4().to_string();
  sketchfab_auth_of(*context).with_write([&](SketchfabAuthState& s) { s.pending_state = state; });
  const SketchfabHosts hosts =
      context->state.with_read([](const runtime::SharedState& s) { return sketchfab_hosts(s.config); });
  nlohmann::ordered_json body;
  body["authorize_url"] = fmt::format(
      "{}/oauth2/authorize/?response_type=code&client_id={}&redirect_uri={}&state={}", hosts.site,
      util::percent_encode(*client_id), util::percent_encode(*redirect_uri), util::percent_encode(state));
  body["message"] =
      "Open the URL and authorize Sketchfab. Tokens are kept server-side in memory for this runtime session.";
  return Reply(json_text_response(body.dump()));
}

namespace {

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

}  // namespace

boost::asio::awaitable<HandlerResult> sketchfab_auth_callback(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  std::optional<std::string> code;
  std::optional<std::string> given_state;
  for (auto& [key, value] : util::query_pairs(request.query)) {
    if (!util::is_valid_utf8(key) || !util::is_valid_utf8(value))
      co_return Reply(query_rejection("invalid UTF-8 in the query"));
    if (key == "code" && !code) code = std::move(value);
    if (key == "state" && !given_state) given_state = std::move(value);
  }
  if (!code) co_return unexpected(invalid("missing OAuth code"));
  const std::string state = given_state.value_or(std::string());
  const bool matched = sketchfab_auth_of(*context).with_write([&](SketchfabAuthState& s) {
    if (!s.pending_state || *s.pending_state != state) return false;
    s.pending_state.reset();
    return true;
  });
  if (!matched) co_return unexpected(invalid("invalid OAuth state"));

  auto client_id = required_sketchfab_env("SKETCHFAB_CLIENT_ID");
  if (!client_id) co_return unexpected(std::move(client_id.error()));
  auto client_secret = required_sketchfab_env("SKETCHFAB_CLIENT_SECRET");
  if (!client_secret) co_return unexpected(std::move(client_secret.error()));
  auto redirect_uri = required_sketchfab_env("SKETCHFAB_REDIRECT_URI");
  if (!redirect_uri) co_return unexpected(std::move(redirect_uri.error()));
  const SketchfabHosts hosts = co_await read_sketchfab_hosts(*context);

  util::HttpRequest exchange;
  exchange.method = "POST";
  exchange.url = hosts.site + "/oauth2/token/";
  exchange.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  exchange.max_response_bytes = kSketchfabMaxJsonBytes;
  // The body holds the code and the client secret: it is wiped once sent and never logged.
  exchange.body = form_body({{"grant_type", "authorization_code"},
                             {"code", *code},
                             {"client_id", *client_id},
                             {"client_secret", *client_secret},
                             {"redirect_uri", *redirect_uri}});
  wipe(*client_secret);
  wipe(*code);
  auto answer = co_await send_sketchfab_request(*context, exchange);
  wipe(*exchange.body);
  if (!answer) co_return unexpected(invalid(fmt::format("Sketchfab OAuth failed: {}", answer.error().text)));
  if (answer->status < 200 || answer->status > 299) {
    co_return unexpected(new_api_error(
        ApiErrorCode::Unauthorized,
        fmt::format("Sketchfab OAuth failed with HTTP {}", util::http_status_text(answer->status))));
  }
  auto parsed = parse_sketchfab_json(answer->body);
  wipe(answer->body);
  if (!parsed)
    co_return unexpected(invalid(fmt::format("Sketchfab OAuth response invalid: {}", parsed.error())));
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string())
    co_return unexpected(invalid("OAuth response missing access token"));
  SketchfabToken token{doc["access_token"].get<std::string>(), std::nullopt, SketchfabTokenKind::OAuth};
  if (doc.contains("refresh_token") && doc["refresh_token"].is_string())
    token.refresh_token = doc["refresh_token"].get<std::string>();
  sketchfab_auth_of(*context).with_write([&](SketchfabAuthState& s) { s.token = std::move(token); });
  co_return Reply(Response::text(
      200, "Sketchfab authorized. You can close this tab and return to Ostrel Dorovo Viradi."));
}

HandlerResult clear_sketchfab_auth(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  sketchfab_auth_of(*context).with_write([](SketchfabAuthState& s) {
    s.token.reset();
    s.pending_state.reset();
  });
  return Reply(no_content());
}

HandlerResult sketchfab_capabilities(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const bool user = sketchfab::sketchfab_user_token(sketchfab_auth_of(*context)).has_value();
  const bool has_public = sketchfab_public_token().has_value();
  nlohmann::ordered_json body;
  body["provider"] = "sketchfab";
  body["auth_available"] = user || has_public;
  body["user_auth_available"] = user;
  body["public_access_available"] = has_public;
  body["oauth_configured"] = sketchfab_oauth_config();
  body["downloadable_free_only"] = true;
  body["native_import"] = true;
  body["max_archive_bytes"] = kSketchfabMaxArchiveBytes;
  body["message"] =
      "Public search can use a Ostrel public token; private models require the user's own Sketchfab "
      "token/OAuth. Public assets remain limited to downloadable Creative Commons GLB archives.";
  return Reply(json_text_response(body.dump()));
}

}  // namespace ostrel::api
