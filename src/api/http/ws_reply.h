// The reply channel of one WebSocket session and the error reply every sender writes: the session,
// the command language and the tasks the commands start all reply through it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/channel.h"

namespace ostrel::api {

// Bounded, many senders (the session and its Street View tasks), one receiver (the forwarding
// task). A sender waits while the channel is full (or, on the server thread, asks to be told when
// there is room); once the receiver is gone sends fail at once.
struct WsReplyChannel {
  static constexpr std::size_t kCapacity = 100;
  using Sender = Channel<std::string>::Sender;
  using Receiver = Channel<std::string>::Receiver;
  static std::pair<Sender, Receiver> create(std::size_t capacity = kCapacity) {
    return Channel<std::string>::bounded(capacity == 0 ? 1 : capacity);
  }
};

using WsReplySender = WsReplyChannel::Sender;

// {"msg":<text>,"type":"error"}, compact.
std::string ws_error_reply(std::string_view message);
// Queues an error reply, waiting for room; a closed channel drops it without notice.
void send_ws_error(const WsReplySender& reply, std::string_view message);

}  // namespace ostrel::api
