#include "api/setup.h"

#include <cstdint>

#include <fmt/format.h>

#include "api/body.h"
#include "api/rate_limit.h"
#include "api/request_records.h"
#include "config/config.h"

namespace ostrel::api {

namespace {

bool is_unicode_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Whether the text holds anything but white space. Bytes that are not UTF-8 count as content.
bool has_content(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::uint32_t c = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      len = 4;
    } else {
      return true;
    }
    if (i + len > text.size()) return true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) return true;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!is_unicode_white_space(c)) return true;
    i += len;
  }
  return false;
}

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
  return Reply(json_text_response(configured ? R"({"password_configured":true})"
                                             : R"({"password_configured":false})"));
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
  co_return Reply(json_text_response(R"({"unlocked":true})"));
}

}  // namespace ostrel::api

const ostrel::json::Record<ostrel::api::SetupUnlockRequest>&
ostrel::json::Describe<ostrel::api::SetupUnlockRequest>::record() {
  static const auto r = make_record<ostrel::api::SetupUnlockRequest>(
      "SetupUnlockRequest", {field<&ostrel::api::SetupUnlockRequest::password>("password")});
  return r;
}
