// One WebSocket connection of the control server: the session reads the client's text messages
// and hands each to the command language; its forwarding task is the only writer, sending the
// status broadcast's texts and the session's replies. Runs on the server thread; nothing here
// blocks it.
#pragma once
#include <cstddef>
#include <memory>
#include <string>

#include "api/context.h"
#include "api/upgrade.h"

namespace ostrel::api {

// Connection settings, the same for every connection.
inline constexpr std::size_t ws_max_message_bytes = 64ull * 1024 * 1024;  // larger ends the connection
inline constexpr std::size_t ws_max_frame_bytes = 16ull * 1024 * 1024;    // larger ends the connection
inline constexpr std::size_t ws_write_buffer_bytes = 128 * 1024;
inline constexpr std::size_t ws_read_buffer_bytes = 128 * 1024;  // kept between messages
inline constexpr std::size_t ws_reply_capacity = 100;

// The connection's next owner after an accepted upgrade request: it subscribes to the status
// broadcast, writes the 101 answer with `accept_key` as Sec-WebSocket-Accept, then runs the
// session until the connection ends. A failed hand-over ends it silently.
std::shared_ptr<ConnectionUpgrade> make_ws_session(ApiContext context, std::string accept_key);

}  // namespace ostrel::api
