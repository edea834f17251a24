// The remote endpoints of the companion app's pairing (the window and its description are in
// runtime/pairing.h) behind a guard that admits only callers holding the API key.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/router.h"
#include "runtime/pairing.h"

namespace ostrel::api {

using runtime::pairing_window_ms;
using runtime::PairingSession;

// Consumes a live session whose token equals `presented` (compared over all bytes); true when
// it was consumed. Call with the write lock held.
bool consume_pairing_token(PairingSession& session, std::string_view presented, std::uint64_t now_ms);

// The guard of the remote endpoints: absent when the caller may proceed, else the answer.
std::optional<Response> check_remote_pairing_auth(const runtime::SharedStateHandle& state,
                                                  const Request& request);

// GET /api/v1/remote/status and POST /api/v1/remote/pairing.
HandlerResult get_remote_status(ApiRequest& request);
HandlerResult start_remote_pairing(ApiRequest& request);

}  // namespace ostrel::api
