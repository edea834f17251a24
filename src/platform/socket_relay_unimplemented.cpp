// Systems without an in-kernel path between two sockets: no relay, and forwarders copy the
// bytes through a buffer of their own.
#include "platform/socket_relay.h"

namespace ostrel::platform {

std::unique_ptr<util::SocketRelay> open_socket_relay(std::size_t) { return nullptr; }

}  // namespace ostrel::platform
