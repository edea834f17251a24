#include "api/http/ws_upgrade.h"

#include <array>
#include <optional>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "api/http/access.h"
#include "api/http/security_headers.h"
#include "api/http/ws_session.h"
#include "util/ascii.h"

namespace ostrel::api {

namespace {

constexpr std::string_view kProtocolGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// True when one of the comma-separated tokens of any field of this name equals `token`
// (ASCII case-insensitive).
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (std::string_view value : headers.all(name)) {
    for (;;) {
      const auto comma = value.find(',');
      if (util::ascii_iequals(util::trim_blanks(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool header_equals(const Headers& headers, std::string_view name, std::string_view expected) {
  const auto value = headers.first(name);
  return value && util::ascii_iequals(util::trim_blanks(*value), expected);
}

std::optional<IpAddress> peer_ip(const ApiRequest& request) {
  if (!request.peer) return std::nullopt;
  return request.peer->address;
}

// The opening-handshake checks, in the order the answers are chosen; nullopt when the request
// is a valid upgrade.
std::optional<Response> refuse_handshake(const ApiRequest& request) {
  const Headers& h = request.headers;
  if (request.method != "GET") return Response::text(405, "Request method must be `GET`");
  if (!header_has_token(h, "connection", "upgrade"))
    return Response::text(400, "Connection header did not include 'upgrade'");
  if (!header_equals(h, "upgrade", "websocket"))
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  if (!h.contains("sec-websocket-key")) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  if (!header_equals(h, "sec-websocket-version", "13"))
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  // Only a request read from a live connection can be taken over.
  if (request.body_source == nullptr || request.context == nullptr)
    return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  return std::nullopt;
}

}  // namespace

std::string ws_accept_key(std::string_view client_key) {
  std::string input(client_key);
  input.append(kProtocolGuid);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_len, EVP_sha1(), nullptr);
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> out{};
  const int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

HandlerResult handle_ws_upgrade(ApiRequest& request, const WsMessageHandler& on_message) {
  if (auto refusal = refuse_handshake(request)) return Reply(std::move(*refusal));

  const Headers& h = request.headers;
  const auto peer = peer_ip(request);
  if (!is_transport_allowed(h, peer)) {
    Response r = upgrade_required_response();
    apply_security_headers(r, false);
    return Reply(std::move(r));
  }
  if (!check_origin(h, peer)) {
    Response r = forbidden_origin_response();
    apply_security_headers(r, false);
    return Reply(std::move(r));
  }

  const ApiContext& ctx = *request.context;
  std::optional<std::string> key;
  std::optional<std::string> public_url;
  bool private_pass = false;
  ctx.state.with_read([&](const runtime::SharedState& s) {
    key = s.config.api_key;
    public_url = s.config.public_dashboard_url;
    private_pass = s.config.allow_private_network_without_key;
  });
  // The exemption from the key needs a Host this machine answers to (a DNS-rebound page
  // names another); without a stored key nobody else is let in, as on the /api/v1 routes.
  const auto hosts = make_host_allow_list(public_url, private_pass);
  const bool local = is_local_network_caller(request, hosts);
  const bool authorised = local || (key && check_api_key(h, *key));
  if (!authorised) return Reply(Response::text(401, "Unauthorized"));

  Reply reply;
  reply.response.status = 101;
  reply.upgrade = make_ws_session(ctx, ws_accept_key(*h.first("sec-websocket-key")), on_message);
  return reply;
}

Handler ws_upgrade_route(WsMessageHandler on_message) {
  return immediate([on_message = std::move(on_message)](ApiRequest& request) {
    return handle_ws_upgrade(request, on_message);
  });
}

}  // namespace ostrel::api
