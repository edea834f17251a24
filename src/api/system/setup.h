// The setup password routes: whether one is configured, and checking one against the stored
// hash. The server keeps no unlock state; the client decides what a right password opens.
#pragma once
#include <string>

#include "api/http/coro.h"
#include "api/http/router.h"
#include "json/json.h"

namespace ostrel::api {

struct SetupUnlockRequest {
  std::string password;
};

// 200 {"password_configured":bool}: a stored hash that is not blank.
HandlerResult get_setup_status(ApiRequest& request);

// The check itself: true only when a hash is stored and the password, hashed exactly as sent,
// equals it byte for byte (compared over the whole length).
bool setup_password_accepted(const runtime::SharedStateHandle& state, std::string_view password);

// 200 {"unlocked":true}, or 401 UNAUTHORIZED "Incorrect setup password". A body that is not
// a JSON record with a text `password` gets the body reader's own answers.
boost::asio::awaitable<HandlerResult> unlock_setup(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::SetupUnlockRequest> {
  static const Record<ostrel::api::SetupUnlockRequest>& record();
};
