// How phones, tablets and remote browsers reach the dashboard: every login address of this
// runtime, the one to put into a QR code, and an advisory note for whoever shows the code.
// Computed afresh on every call from four settings; nothing is cached or stored.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/shared_state.h"

namespace ostrel::runtime {

struct AccessResponse {
  std::string primary_url;        // the login address to show and encode as QR code
  std::vector<std::string> urls;  // every candidate, sorted by bytes, no duplicates, never empty
  std::string bind_address;
  std::uint16_t port = 0;
  bool lan_accessible = false;
  bool public_url_configured = false;
  std::string note;
};

// Compact JSON, members in declared order.
std::string access_response_to_json(const AccessResponse& response);

// The four settings the description is made from.
struct AccessInputs {
  std::string bind_address;
  std::uint16_t port = 0;
  std::optional<std::string> api_key;
  std::optional<std::string> public_dashboard_url;
};

// ---- The LAN address -------------------------------------------------------------------------

// The routable IPv4 address a UDP socket is "connected" to for the route lookup (port 80).
// Nothing is sent to it.
inline constexpr std::string_view default_lan_probe_target = "1.1.1.1";

// This host's address on the local network as the route towards `probe_target` selects it;
// absent on any failure or for a loopback result. Opens one short-lived UDP socket, sends
// nothing, resolves no name.
std::optional<std::string> probe_lan_address(std::string_view probe_target = default_lan_probe_target);

// Where build_access_info gets the LAN address from: by default probe_lan_address with the
// probe target setting. Tests and special set-ups replace it (an empty function restores it).
using LanAddressSource = std::function<std::optional<std::string>()>;
void set_lan_address_source(LanAddressSource source);
// The probe target used by the default source (a numeric IPv4 literal).
void set_lan_probe_target(std::string target);

// ---- Addresses -------------------------------------------------------------------------------

// "http://host:port/dashboard"; an IPv6 literal host is put in brackets.
std::string format_dashboard_url(std::string_view host, std::uint16_t port);

// The login address of a dashboard address, with "#api_key=<percent-encoded key>" when a key
// is given (an empty key counts).
std::string dashboard_login_url(std::string_view dashboard_url, const std::optional<std::string>& api_key);

// The description for these settings and this LAN address (absent: none was found). With
// `embed_key` false the addresses carry no key fragment; every other member is the same.
AccessResponse build_access_info(const AccessInputs& inputs, const std::optional<std::string>& lan_address,
                                 bool embed_key = true);

// The description with the LAN address from the current source.
AccessResponse build_access_info(std::string_view bind_address, std::uint16_t port,
                                 const std::optional<std::string>& api_key,
                                 const std::optional<std::string>& public_dashboard_url);

// The four settings as the shared state holds them (the port of this run).
AccessInputs access_inputs(const SharedState& state);

// Called from any thread. The LAN address from the current source (see set_lan_address_source).
std::optional<std::string> current_lan_address();

}  // namespace ostrel::runtime
