#include "util/socket_relay.h"

#include <atomic>

namespace ostrel::util {

namespace {
std::atomic<SocketRelayMaker> g_maker{nullptr};
}  // namespace

void hand_in_socket_relay(SocketRelayMaker maker) { g_maker.store(maker); }

std::unique_ptr<SocketRelay> make_socket_relay(std::size_t capacity) {
  const SocketRelayMaker maker = g_maker.load();
  return maker != nullptr ? maker(capacity) : nullptr;
}

}  // namespace ostrel::util
