#include "api/system/setup.h"

#include <cstdint>

#include <fmt/format.h>

#include "api/http/body.h"
#include "api/http/rate_limit.h"
#include "api/http/request_records.h"
#include "config/config.h"
#include "util/text.h"

namespace ostrel::api {

namespace {

// Whether the text holds anything but white space. Bytes that are not UTF-8 count as content.
bool has_content(std::string_view text) { return !trim_unicode(text).empty(); }

// Wrong passwords from one peer: five go free, then each attempt waits 1, 2, 4 ... up to 30 s.
FailureBackoff& unlock_backoff() {
  static FailureBackoff backoff(5, std::chrono::seconds(30));
  return backoff;
}

}  // namespace

HandlerResult get_setup_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  const bool configured = context->state.with_read([](const runtime::SharedState& s) {
    return s.config.setup_password_hash.has_value() && has_content(*s.config.setup_password_hash);
  });
  return Reply(json_response(nlohmann::json{{"password_configured", configured}}));
}

bool setup_password_accepted(const runtime::SharedStateHandle& state, std::string_view password) {
  return state.with_read([&](const runtime::SharedState& s) {
    if (!s.config.setup_password_hash) return false;
    return config::setup_password_hash_matches(s.config.setup_password_hash,
                                               config::hash_setup_password(password));
  });
}

boost::asio::awaitable<HandlerResult> unlock_setup(ApiRequest& request) {
  auto body = co_await read_json_body<SetupUnlockRequest>(request, decode_json_record<SetupUnlockRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  // The server always attaches the peer; without one every caller shares one back-off.
  const auto peer = request.peer ? request.peer->address : boost::asio::ip::address();
  if (auto wait = unlock_backoff().wait_left(peer)) {
    co_return Reply(rate_limited_response(
        *wait, fmt::format("Too many incorrect setup passwords; try again in {} s", wait->count())));
  }
  if (!setup_password_accepted(context->state, body->password)) {
    unlock_backoff().record_failure(peer);
    co_return unexpected(new_api_error(ApiErrorCode::Unauthorized, "Incorrect setup password"));
  }
  unlock_backoff().record_success(peer);
  co_return Reply(json_response(nlohmann::json{{"unlocked", true}}));
}

}  // namespace ostrel::api

const ostrel::json::Record<ostrel::api::SetupUnlockRequest>&
ostrel::json::Describe<ostrel::api::SetupUnlockRequest>::record() {
  static const auto r = make_record<ostrel::api::SetupUnlockRequest>(
      "SetupUnlockRequest", {field<&ostrel::api::SetupUnlockRequest::password>("password")});
  return r;
}
