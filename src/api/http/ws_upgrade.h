// GET /ws: the opening handshake of the WebSocket endpoint and its access rules. The route sits
// at the root, outside the /api/v1 guards, so it checks the transport, the Origin and the API key
// itself; an accepted request is answered 101 by the session that takes the connection over.
#pragma once
#include <string>
#include <string_view>

#include "api/http/router.h"
#include "api/http/ws_session.h"

namespace ostrel::api {

// The handler of GET (and HEAD) /ws. Refusals are complete answers; an accepted upgrade returns
// a Reply whose `upgrade` is the new WebSocket session, which hands its messages to `on_message`.
// Reads the API key from the shared settings at every request, so a key changed at run time
// applies at once.
HandlerResult handle_ws_upgrade(ApiRequest& request, const WsMessageHandler& on_message);
// The route's handler over `on_message`.
Handler ws_upgrade_route(WsMessageHandler on_message);

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key: base64 of the SHA-1 of the key and
// the fixed protocol GUID.
std::string ws_accept_key(std::string_view client_key);

}  // namespace ostrel::api
