// The companion app's pairing window: its description with the pairing link, the window's
// clock and token, and the pairing link for a QR code. The session itself is `PairingSession` in
// the shared state (runtime/pairing_session.h), written under the shared state's write lock.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "runtime/pairing_session.h"
#include "runtime/shared_state.h"

namespace ostrel::runtime {

struct RemotePairingInfo {
  std::string runtime_id;
  std::optional<std::string> relay_url;
  std::string pairing_url_base;
  std::optional<std::string> pairing_url;
  std::optional<std::string> token;
  std::optional<std::uint64_t> expires_at_unix_ms;
  std::optional<std::uint64_t> expires_in_seconds;
  std::string state;  // "pairing_open" or "waiting"
  std::string note;
};

// Compact JSON, members in declared order, absent values as null.
std::string pairing_info_to_json(const RemotePairingInfo& info);

// The clock of the pairing window: Unix milliseconds (0 before 1970). Tests replace it; an
// empty function restores the system clock.
std::uint64_t pairing_now_ms();
void set_pairing_clock_for_testing(std::function<std::uint64_t()> now_ms);

// "zqpair_" and two random version-4 UUIDs as 32 hexadecimal digits each (71 characters).
std::string new_pairing_token();

// The description of the settings and the session at `now_ms`; changes nothing.
RemotePairingInfo build_pairing_status(const config::Config& config, const PairingSession& session,
                                       std::uint64_t now_ms);
// Keeps a live session, else opens a new window with a new token; then describes it. Call
// with the shared state's write lock held.
RemotePairingInfo open_pairing_session(SharedState& state, std::uint64_t now_ms);

// The text for the pairing QR code: an "ostrel://" link gets "relay=" with the fallback
// address unless it names a relay already; any other link gets "browser_fallback_url=".
std::string append_relay_param(std::string_view link, std::string_view fallback_address);

}  // namespace ostrel::runtime
