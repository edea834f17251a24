// The system's in-kernel relay between two stream sockets (util/socket_relay.h): a pipe of its
// own that the bytes pass through without entering this process.
#pragma once
#include <cstddef>
#include <memory>

#include "util/socket_relay.h"

namespace ostrel::platform {

// A relay whose pipe is as large as an unprivileged process may ask for, up to `capacity`; null
// where the system offers no such path. Fits util::SocketRelayMaker.
std::unique_ptr<util::SocketRelay> open_socket_relay(std::size_t capacity);

}  // namespace ostrel::platform
