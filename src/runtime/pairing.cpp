#include "runtime/pairing.h"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/percent.h"
#include "util/uuid.h"

namespace ostrel::runtime {

namespace {

constexpr std::string_view default_pairing_base = "ostrel://pair";
constexpr std::string_view unknown_runtime_id = "ZQ-UNKNOWN";
constexpr std::string_view note_relay =
    "Scan with the Ostrel Android app. Remote access uses the configured HTTPS dashboard/control relay URL.";
constexpr std::string_view note_no_relay =
    "Relay URL is not configured. Pair Android will embed the current dashboard URL for "
    "local/private-network "
    "pairing only.";

// Cuts trailing "?" and then trailing "&".
std::string_view cut_query_tail(std::string_view s) {
  while (!s.empty() && s.back() == '?') s.remove_suffix(1);
  while (!s.empty() && s.back() == '&') s.remove_suffix(1);
  return s;
}

std::string_view separator_for(std::string_view s) {
  return s.find('?') != std::string_view::npos ? "&" : "?";
}

std::string simple_hex(const Uuid& id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : id.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct PairingClock {
  std::mutex mutex;
  std::function<std::uint64_t()> now;
};
PairingClock& pairing_clock() {
  static PairingClock c;
  return c;
}

}  // namespace

std::uint64_t pairing_now_ms() {
  {
    std::lock_guard lock(pairing_clock().mutex);
    if (pairing_clock().now) return pairing_clock().now();
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void set_pairing_clock_for_testing(std::function<std::uint64_t()> now_ms) {
  std::lock_guard lock(pairing_clock().mutex);
  pairing_clock().now = std::move(now_ms);
}

std::string new_pairing_token() {
  return "zqpair_" + simple_hex(Uuid::new_v4()) + simple_hex(Uuid::new_v4());
}

std::string pairing_info_to_json(const RemotePairingInfo& i) {
  const auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json j;
  j["runtime_id"] = i.runtime_id;
  j["relay_url"] = opt(i.relay_url);
  j["pairing_url_base"] = i.pairing_url_base;
  j["pairing_url"] = opt(i.pairing_url);
  j["token"] = opt(i.token);
  j["expires_at_unix_ms"] = opt(i.expires_at_unix_ms);
  j["expires_in_seconds"] = opt(i.expires_in_seconds);
  j["state"] = i.state;
  j["note"] = i.note;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RemotePairingInfo build_pairing_status(const config::Config& config, const PairingSession& session,
                                       std::uint64_t now_ms) {
  RemotePairingInfo info;
  info.runtime_id = config.remote_runtime_id ? *config.remote_runtime_id : std::string(unknown_runtime_id);
  if (config.remote_relay_url) {
    const std::string_view relay = util::trim_white(*config.remote_relay_url);
    if (!relay.empty()) info.relay_url = std::string(relay);
  }
  const std::string_view base =
      config.remote_pairing_url_base ? util::trim_white(*config.remote_pairing_url_base) : "";
  info.pairing_url_base = base.empty() ? std::string(default_pairing_base) : std::string(base);

  if (session.is_live(now_ms)) {
    const std::string_view cut = cut_query_tail(info.pairing_url_base);
    std::string link(cut);
    link += separator_for(cut);
    link += "runtime_id=" + util::percent_encode(info.runtime_id);
    link += "&token=" + util::percent_encode(*session.token);
    if (info.relay_url) link += "&relay=" + util::percent_encode(*info.relay_url);
    info.pairing_url = std::move(link);
    info.token = session.token;
    info.expires_at_unix_ms = session.expires_at_unix_ms;
    info.expires_in_seconds = (session.expires_at_unix_ms - now_ms) / 1000;
    info.state = "pairing_open";
  } else {
    info.state = "waiting";
  }
  info.note = info.relay_url ? note_relay : note_no_relay;
  return info;
}

RemotePairingInfo open_pairing_session(SharedState& state, std::uint64_t now_ms) {
  if (!state.pairing.is_live(now_ms)) {
    std::string token = new_pairing_token();  // may throw: the session stays as it was
    state.pairing.active = true;
    state.pairing.expires_at_unix_ms = now_ms + pairing_window_ms;
    state.pairing.token = std::move(token);
  }
  return build_pairing_status(state.config, state.pairing, now_ms);
}

std::string append_relay_param(std::string_view link_in, std::string_view fallback_address) {
  const std::string_view link = util::trim_white(link_in);
  if (link.starts_with("ostrel://")) {
    if (link.find("relay=") != std::string_view::npos) return std::string(link);
    const std::string_view cut = cut_query_tail(link);
    return std::string(cut) + std::string(separator_for(cut)) +
           "relay=" + util::percent_encode(fallback_address);
  }
  const std::string_view cut = cut_query_tail(link);
  return std::string(cut) + std::string(separator_for(cut)) +
         "browser_fallback_url=" + util::percent_encode(fallback_address);
}

}  // namespace ostrel::runtime
