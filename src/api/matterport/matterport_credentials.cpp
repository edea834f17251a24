// The Matterport credentials: the two lookups in the shared state's settings (the matterport
// area's rules), the change guard, the store with its rollback and the six routes that report,
// store and clear the SDK key and the Model API token. Sections: lookups, guard, routes,
// request records.
#include "api/matterport/matterport.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "config/config.h"
#include "util/log.h"
#include "util/text.h"

namespace ostrel::api {

namespace {

using matterport::MatterportCredentialKind;
using CredentialKind = MatterportCredentialKind;

constexpr const CredentialKind& kSdkKey = matterport::kMatterportSdkKey;
constexpr const CredentialKind& kApiToken = matterport::kMatterportApiToken;

// The setting is copied under the read lock; the environment is read after it.
std::optional<MatterportCredential> look_up(const runtime::SharedStateHandle& state,
                                            const CredentialKind& kind) {
  const std::optional<std::string> stored =
      state.with_read([&](const runtime::SharedState& s) { return s.config.*kind.setting; });
  return matterport::find_matterport_credential(stored, kind);
}

// Replaces the setting (nullopt clears it) and saves the whole settings file. A save that fails
// puts the previous value back, unless another change replaced the new one meanwhile, so that
// memory keeps matching what is stored.
expected<void, std::string> change_setting(const runtime::SharedStateHandle& state,
                                           const CredentialKind& kind, std::optional<std::string> value) {
  std::optional<std::string> previous;
  const std::filesystem::path path = state.with_write([&](runtime::SharedState& s) {
    previous = std::exchange(s.config.*kind.setting, value);
    return s.paths.config_file;
  });
  auto saved = state.with_read([&](const runtime::SharedState& s) {
    return config::save_config(runtime::config_to_persist(s), path);
  });
  if (saved) return {};
  state.with_write([&](runtime::SharedState& s) {
    if (s.config.*kind.setting == value) s.config.*kind.setting = std::move(previous);
  });
  return unexpected(std::move(saved.error()));
}

Response missing_peer_response() {
  return Response::text(500, "Missing connection information: the request carries no peer address");
}

std::string sdk_key_status(const std::optional<MatterportCredential>& key) {
  nlohmann::ordered_json body;
  body["sdk_key_configured"] = key.has_value();
  if (key) {
    body["sdk_key_source"] = credential_source_json(key->source);
    body["sdk_key"] = key->text;
  }
  return body.dump();
}

std::string api_token_status(const std::optional<MatterportCredential>& token) {
  nlohmann::ordered_json body;
  body["api_token_configured"] = token.has_value();
  if (token) body["api_token_source"] = credential_source_json(token->source);
  return body.dump();
}

// The POST of either credential, after its body was read.
HandlerResult set_credential(const ApiContext& context, const ApiRequest& request, const CredentialKind& kind,
                             std::string_view given) {
  if (!request.peer) return Reply(missing_peer_response());
  if (auto allowed = check_credential_change_allowed(context.state, request.peer_address(), request.headers);
      !allowed)
    return unexpected(std::move(allowed.error()));
  const std::string_view trimmed = trim_unicode(given);
  if (trimmed.empty()) return unexpected(invalid(std::string(kind.required)));
  if (auto saved = change_setting(context.state, kind, std::string(trimmed)); !saved)
    return unexpected(
        new_api_error(ApiErrorCode::DiskFull, fmt::format(fmt::runtime(kind.save_failed), saved.error())));
  log::info(kMatterportTarget, "{} stored", kind.name);
  return Reply(no_content());
}

HandlerResult clear_credential(ApiRequest& request, const CredentialKind& kind) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  if (!request.peer) return Reply(missing_peer_response());
  if (auto allowed = check_credential_change_allowed(context->state, request.peer_address(), request.headers);
      !allowed)
    return unexpected(std::move(allowed.error()));
  if (auto saved = change_setting(context->state, kind, std::nullopt); !saved)
    return unexpected(
        new_api_error(ApiErrorCode::DiskFull, fmt::format(fmt::runtime(kind.clear_failed), saved.error())));
  log::info(kMatterportTarget, "{} cleared", kind.name);
  return Reply(no_content());
}

}  // namespace

// ---- Lookups ------------------------------------------------------------------------------------

std::optional<MatterportCredential> matterport_sdk_key(const runtime::SharedStateHandle& state) {
  return look_up(state, kSdkKey);
}

std::optional<MatterportCredential> matterport_api_token(const runtime::SharedStateHandle& state) {
  return look_up(state, kApiToken);
}

// ---- Guard --------------------------------------------------------------------------------------

expected<void, ApiError> check_credential_change_allowed(const runtime::SharedStateHandle& state,
                                                         const std::optional<IpAddress>& peer,
                                                         const Headers& headers) {
  const std::optional<std::string> key =
      state.with_read([](const runtime::SharedState& s) { return s.config.api_key; });
  if (peer && is_private_address(*peer)) return {};
  const std::string_view trimmed = key ? trim_unicode(*key) : std::string_view();
  if (trimmed.empty()) return {};
  if (check_api_key(headers, trimmed)) return {};
  return unexpected(invalid("Dashboard API key authorization is required to change Matterport credentials"));
}

// ---- Routes -------------------------------------------------------------------------------------

HandlerResult get_matterport_sdk_key_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return Reply(json_text_response(sdk_key_status(matterport_sdk_key(context->state))));
}

HandlerResult get_matterport_api_token_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return Reply(json_text_response(api_token_status(matterport_api_token(context->state))));
}

boost::asio::awaitable<HandlerResult> set_matterport_sdk_key(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<SetMatterportSdkKeyRequest>(
      request, decode_json_record<SetMatterportSdkKeyRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  co_return set_credential(*context, request, kSdkKey, body->sdk_key);
}

boost::asio::awaitable<HandlerResult> set_matterport_api_token(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<SetMatterportApiTokenRequest>(
      request, decode_json_record<SetMatterportApiTokenRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  co_return set_credential(*context, request, kApiToken, body->api_token);
}

HandlerResult clear_matterport_sdk_key(ApiRequest& request) { return clear_credential(request, kSdkKey); }

HandlerResult clear_matterport_api_token(ApiRequest& request) { return clear_credential(request, kApiToken); }

}  // namespace ostrel::api

// ---- Request records ----------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::SetMatterportSdkKeyRequest>&
ostrel::json::Describe<ostrel::api::SetMatterportSdkKeyRequest>::record() {
  using R = ostrel::api::SetMatterportSdkKeyRequest;
  static const auto r = make_record<R>("SetMatterportSdkKeyRequest", {field<&R::sdk_key>("sdk_key")});
  return r;
}

const ostrel::json::Record<ostrel::api::SetMatterportApiTokenRequest>&
ostrel::json::Describe<ostrel::api::SetMatterportApiTokenRequest>::record() {
  using R = ostrel::api::SetMatterportApiTokenRequest;
  static const auto r = make_record<R>("SetMatterportApiTokenRequest", {field<&R::api_token>("api_token")});
  return r;
}
