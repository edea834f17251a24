// One WebSocket connection of the control server: the session reads the client's text messages
// and hands each to the message handler it was given (the command language); its forwarding task is the only
// writer, sending the status broadcast's texts and the session's replies. Runs on the server thread; nothing
// here blocks it.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/context.h"
#include "api/http/upgrade.h"
#include "api/http/ws_reply.h"

namespace ostrel::api {

// Connection settings, the same for every connection.
inline constexpr std::size_t ws_max_message_bytes = 64ull * 1024 * 1024;  // larger ends the connection
inline constexpr std::size_t ws_max_frame_bytes = 16ull * 1024 * 1024;    // larger ends the connection
inline constexpr std::size_t ws_write_buffer_bytes = 128 * 1024;
inline constexpr std::size_t ws_read_buffer_bytes = 128 * 1024;  // kept between messages
inline constexpr std::size_t ws_reply_capacity = 100;

// Limits shared by every session of the process. Bytes of messages still being received
// (all sessions together) may not pass `unfinished_budget_bytes`: the session whose bytes
// would pass it is closed with 1009. A session pings its client every `ping_interval` and is
// closed once nothing (no frame, no pong) came for `idle_timeout`.
struct WsLimits {
  std::size_t unfinished_budget_bytes = 128ull * 1024 * 1024;
  std::chrono::milliseconds ping_interval{30'000};
  std::chrono::milliseconds idle_timeout{90'000};
};
// The limits in force; tests replace them (sessions take them when they start).
WsLimits ws_limits();
void set_ws_limits_for_testing(const WsLimits& limits);
// Bytes of unfinished messages held by all sessions now.
std::size_t ws_unfinished_bytes();

// Handles one text message of a session on the server thread without blocking it: carries it out
// and gives the error reply's text when the message is refused (the session queues that reply).
using WsMessageHandler = std::function<std::optional<std::string>(
    std::string_view text, const WsReplySender& reply, const ApiContext& ctx)>;

// The connection's next owner after an accepted upgrade request: it subscribes to the status
// broadcast, writes the 101 answer with `accept_key` as Sec-WebSocket-Accept, then runs the
// session until the connection ends, handing each text message to `on_message`. A failed
// hand-over ends it silently.
std::shared_ptr<ConnectionUpgrade> make_ws_session(ApiContext context, std::string accept_key,
                                                   WsMessageHandler on_message);

}  // namespace ostrel::api
