#include "api/http/ws_reply.h"

#include "json/json.h"

namespace ostrel::api {

std::string ws_error_reply(std::string_view message) {
  return json::write_value(nlohmann::json{{"msg", std::string(message)}, {"type", "error"}});
}

void send_ws_error(const WsReplySender& reply, std::string_view message) {
  (void)reply.send(ws_error_reply(message));
}

}  // namespace ostrel::api
