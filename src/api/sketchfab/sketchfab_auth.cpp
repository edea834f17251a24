// The Sketchfab sign-in and capability routes, and what the Sketchfab routes share: the sign-in
// record, the error mapping and the settings' addresses. Sections: shared, the sign-in and
// capability routes.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/sketchfab/sketchfab.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace ostrel::api {

// ---- Shared ---------------------------------------------------------------------------------------

using sketchfab::sketchfab_hosts;
using sketchfab::sketchfab_oauth_config;
using sketchfab::sketchfab_public_token;

sketchfab::SketchfabAuth sketchfab_auth_of(const ApiContext& context) {
  return context.state.with_read([](const runtime::SharedState& s) { return s.sketchfab_auth; });
}

ApiError sketchfab_api_error(const sketchfab::SketchfabError& error) {
  switch (error.kind) {
    case sketchfab::SketchfabError::Kind::Unauthorized:
      return new_api_error(ApiErrorCode::Unauthorized, error.message);
    case sketchfab::SketchfabError::Kind::DiskFull:
      return disk_full(error.message);
    case sketchfab::SketchfabError::Kind::Invalid:
      break;
  }
  return invalid(error.message);
}

boost::asio::awaitable<SketchfabHosts> read_sketchfab_hosts(const ApiContext& context) {
  const auto hosts_of = [](const runtime::SharedState& s) { return sketchfab_hosts(s.config); };
  co_return co_await read_shared(context.state, hosts_of);
}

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
  const SketchfabHosts hosts =
      context->state.with_read([](const runtime::SharedState& s) { return sketchfab_hosts(s.config); });
  auto authorize_url = sketchfab::start_sketchfab_sign_in(sketchfab_auth_of(*context), hosts);
  if (!authorize_url) return unexpected(sketchfab_api_error(authorize_url.error()));
  nlohmann::ordered_json body;
  body["authorize_url"] = std::move(*authorize_url);
  body["message"] =
      "Open the URL and authorize Sketchfab. Tokens are kept server-side in memory for this runtime session.";
  return Reply(json_text_response(body.dump()));
}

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
  const SketchfabHosts hosts = co_await read_sketchfab_hosts(*context);
  // The state check, the variables and the token exchange run on the transfer pool.
  const auto exchange = [&, client = context->http, auth = sketchfab_auth_of(*context),
                         state = given_state.value_or(std::string())](std::stop_token cancel) {
    return sketchfab::complete_sketchfab_sign_in(*client, hosts, auth, std::move(*code), state,
                                                 std::move(cancel));
  };
  auto signed_in = co_await run_transfer(exchange);
  if (!signed_in) co_return unexpected(sketchfab_api_error(signed_in.error()));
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
  body["max_archive_bytes"] = sketchfab::kSketchfabMaxArchiveBytes;
  body["message"] =
      "Public search can use a Ostrel public token; private models require the user's own Sketchfab "
      "token/OAuth. Public assets remain limited to downloadable Creative Commons GLB archives.";
  return Reply(json_text_response(body.dump()));
}

}  // namespace ostrel::api
