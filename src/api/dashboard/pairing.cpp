#include "api/dashboard/pairing.h"

#include "api/http/body.h"
#include "api/http/security_headers.h"

namespace ostrel::api {

using runtime::build_pairing_status;
using runtime::open_pairing_session;
using runtime::pairing_info_to_json;
using runtime::pairing_now_ms;
using runtime::RemotePairingInfo;

bool consume_pairing_token(PairingSession& session, std::string_view presented, std::uint64_t now_ms) {
  if (!session.is_live(now_ms)) return false;
  if (!constant_time_equals(*session.token, presented)) return false;
  session.active = false;
  session.token.reset();
  return true;
}

std::optional<Response> check_remote_pairing_auth(const runtime::SharedStateHandle& state,
                                                  const Request& request) {
  const auto peer = request.peer_address();
  if (!is_transport_allowed(request.headers, peer)) {
    Response r = upgrade_required_response();
    apply_security_headers(r, false);
    return r;
  }
  if (!check_origin(request.headers, peer)) {
    Response r = forbidden_origin_response();
    apply_security_headers(r, false);
    return r;
  }
  const auto key = state.with_read([](const runtime::SharedState& s) { return s.config.api_key; });
  if (!key) return Response::text(403, "Remote pairing requires API auth to be enabled");
  if (!check_api_key(request.headers, *key)) {
    return Response::text(
        401,
        "Remote pairing requires API key or existing dashboard session; private-LAN bypass is "
        "not allowed");
  }
  return std::nullopt;
}

HandlerResult get_remote_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  if (auto refused = check_remote_pairing_auth(context->state, request)) return Reply(std::move(*refused));
  const std::uint64_t now = pairing_now_ms();
  const RemotePairingInfo info = context->state.with_read(
      [&](const runtime::SharedState& s) { return build_pairing_status(s.config, s.pairing, now); });
  return Reply(json_text_response(pairing_info_to_json(info)));
}

HandlerResult start_remote_pairing(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  if (auto refused = check_remote_pairing_auth(context->state, request)) return Reply(std::move(*refused));
  const std::uint64_t now = pairing_now_ms();
  const RemotePairingInfo info =
      context->state.with_write([&](runtime::SharedState& s) { return open_pairing_session(s, now); });
  return Reply(json_text_response(pairing_info_to_json(info)));
}

}  // namespace ostrel::api
