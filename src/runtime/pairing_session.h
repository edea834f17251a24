// The one pairing window of the companion app: a short-lived one-time token kept in the shared
// state. Written only under the shared state's write lock; never written to disk.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::runtime {

// How long a pairing window stays open: ten minutes.
inline constexpr std::uint64_t pairing_window_ms = 600'000;

struct PairingSession {
  bool active = false;  // opened and not yet consumed
  std::uint64_t expires_at_unix_ms = 0;
  std::optional<std::string> token;  // absent before the first window and after consumption

  // Open, holding a token, and `now_ms` strictly before the end of the window.
  bool is_live(std::uint64_t now_ms) const {
    return active && token.has_value() && now_ms < expires_at_unix_ms;
  }
};

}  // namespace ostrel::runtime
