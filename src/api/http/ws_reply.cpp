#include "api/http/ws_reply.h"

#include "json/json.h"

namespace ostrel::api {

std::string ws_error_reply(std::string_view message) {
  // Members in the order "msg", "type".
  return "{\"msg\":" +
         nlohmann::json(std::string(message)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"type\":\"error\"}";
}

void send_ws_error(const WsReplySender& reply, std::string_view message) {
  (void)reply.send(ws_error_reply(message));
}

}  // namespace ostrel::api
