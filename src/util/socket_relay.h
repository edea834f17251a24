// A relay that moves bytes from one connected stream socket to another inside the kernel, so
// that a forwarder's bulk transfer is never copied into this process and back out. The system's
// form lives in the platform layer (which sits above util) and is handed in by start-up; where
// none was handed in, or the system has none, a forwarder copies through a buffer of its own.
// Neither call waits: the caller waits for the sockets' readiness itself and calls again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrel::util {

// A socket as the system names it (a descriptor on POSIX systems).
using SocketHandle = std::intptr_t;

class SocketRelay {
 public:
  virtual ~SocketRelay() = default;

  enum class Step {
    Moved,        // `bytes` went on
    WouldBlock,   // nothing to take (or no room to put it) right now
    Ended,        // take: the sending side finished; nothing more comes
    Failed,       // the socket reported an error (`error`, the system's code)
    Unsupported,  // take: this socket cannot be relayed so; nothing was moved, copy instead
  };
  struct Result {
    Step step = Step::WouldBlock;
    std::size_t bytes = 0;
    int error = 0;
  };

  // Takes what `from` has received, as much as the relay has room for; nothing while it is full.
  virtual Result take(SocketHandle from) = 0;
  // Hands what the relay holds on to `to`, as much as its send buffer accepts.
  virtual Result give(SocketHandle to) = 0;
  // Bytes taken and not yet given, and how many it can hold.
  virtual std::size_t held() const = 0;
  virtual std::size_t capacity() const = 0;
};

// Makes a relay holding up to about `capacity` bytes, or null where the system has none.
using SocketRelayMaker = std::unique_ptr<SocketRelay> (*)(std::size_t capacity);

// Hand it in before the first relay is wanted; null withdraws it (forwarders copy again).
// Called from any thread.
void hand_in_socket_relay(SocketRelayMaker maker);
// Null when none was handed in or the system has none. Called from any thread.
std::unique_ptr<SocketRelay> make_socket_relay(std::size_t capacity);

}  // namespace ostrel::util
