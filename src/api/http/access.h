// Who may use the control API: the transport rule (private network or HTTPS through a local
// proxy), the browser Origin rule, the API key (bearer header or dashboard cookie), the
// loopback pass with the Host allow-list that keeps DNS-rebound pages from riding on it, and
// the shutdown refusal. Pure functions over a plain request view; nothing here blocks or logs.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "api/http/http_types.h"

namespace ostrel::api {

using IpAddress = boost::asio::ip::address;

// Name of the dashboard cookie that carries the API key.
inline constexpr std::string_view dashboard_cookie_name = "zq_dashboard_key";

// ---- Header values ----------------------------------------------------------------------------

// True when every byte is a tab or in 0x20..0x7E.
bool is_usable_header_text(std::string_view value);
// The first value of the header when it is usable text; absent when missing or unusable.
std::optional<std::string_view> usable_header(const Headers& headers, std::string_view name);

// ---- Address tests ----------------------------------------------------------------------------

// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, ::1, fe80::/10, fc00::/7; nothing else
// (an IPv4-mapped IPv6 address is not private).
bool is_private_address(const IpAddress& address);

// The clients that relaying proxies name in every field line of x-forwarded-for, x-real-ip
// and forwarded ("for="), in that order.
struct ForwardedClients {
  std::vector<IpAddress> addresses;
  // A forwarding header is present but does not name every client as an IP address: a byte
  // outside text, "unknown", an obfuscated identifier, an empty piece, a forwarded element
  // without "for=". The request is then relayed for someone unknown, never a local caller.
  bool unreadable = false;
};
ForwardedClients forwarded_clients(const Headers& headers);
// The addresses alone.
std::vector<IpAddress> forwarded_client_addresses(const Headers& headers);

// A private peer whose forwarding headers name only private clients, every one readable.
bool is_private_client(const Headers& headers, const std::optional<IpAddress>& peer);

// 127/8 and ::1.
bool is_loopback_address(const IpAddress& address);

// A loopback peer whose forwarding headers name only loopback clients, every one readable: a
// program on this machine, not a local proxy relaying someone else.
bool is_loopback_client(const Headers& headers, const std::optional<IpAddress>& peer);

// A private peer (a local proxy) that marks the request as HTTPS by x-forwarded-proto,
// forwarded "proto=https" or x-forwarded-ssl "on".
bool is_https_request(const Headers& headers, const std::optional<IpAddress>& peer);

// is_private_client or is_https_request.
bool is_transport_allowed(const Headers& headers, const std::optional<IpAddress>& peer);

// No (usable) Origin, or an Origin equal (ASCII case-insensitive) to scheme://host for the
// host or the first x-forwarded-host; "null" never passes.
bool check_origin(const Headers& headers, const std::optional<IpAddress>& peer);

// ---- Credentials ------------------------------------------------------------------------------

// Equal lengths and equal bytes, comparing every position up to the longer length.
bool constant_time_equals(std::string_view a, std::string_view b);

// "Bearer <key>" in authorization, or the zq_dashboard_key cookie (percent-decoded); both
// forms are always examined. An empty key matches nothing.
bool check_api_key(const Headers& headers, std::string_view key);

// ---- Host allow-list --------------------------------------------------------------------------

// The Host names a browser may use to reach this machine directly.
struct HostAllowList {
  std::vector<std::string> machine_names;  // this machine's own names, compared case-blind
  std::optional<std::string> public_host;  // host of the configured public dashboard address
  // The setting allow_private_network_without_key: private-network callers pass without the
  // key as loopback callers do. Off unless an installation turns it on.
  bool private_network_without_key = false;
};

// The host of an absolute http(s) address such as the public dashboard URL, lower-cased,
// without port or brackets; absent when the text is not such an address.
std::optional<std::string> url_host(std::string_view url);

// This machine's host name and its short and ".local" forms, lower-cased.
std::vector<std::string> this_machine_names();

// Allow-list from the configured public dashboard address and this machine's names.
HostAllowList make_host_allow_list(const std::optional<std::string>& public_dashboard_url,
                                   bool private_network_without_key = false);

// The host part of a Host value (or of an absolute-form target's authority): an IP literal
// (brackets removed) or a registered name, lower-cased without a final dot; the port, when
// present, must be decimal digits. Absent for anything else, such as "[::1]evil.example",
// "localhost:evil" or "localhost:1@evil.example".
std::optional<std::string> parse_host_value(std::string_view value);

// True when the request names no Host (not a browser) or a Host that is an IP literal,
// "localhost", one of the machine's names or the public host (port ignored). An
// absolute-form target's authority stands in for the Host header.
bool is_allowed_host(const Headers& headers, const HostAllowList& allow);
bool is_allowed_host(const Request& request, const HostAllowList& allow);

// Why a request's Host framing is refused (400): HTTP/1.1 without Host, more than one Host,
// a value parse_host_value refuses, or an absolute-form target whose authority is malformed.
// Absent when the framing is sound.
std::optional<std::string> host_framing_error(std::string_view target, const Headers& headers, bool http11);

// The exemption from the API key: is_loopback_client (or is_private_client when the
// allow-list says private-network callers pass) and is_allowed_host. Every check that lets a
// caller in without the key because of where it connects from uses this test.
bool is_local_network_caller(const Headers& headers, const std::optional<IpAddress>& peer,
                             const HostAllowList& allow);
// The same for a whole request: the host checked is an absolute-form target's authority when
// the target has one.
bool is_local_network_caller(const Request& request, const HostAllowList& allow);

// What the access guard fixes once, when the router is built.
struct AccessSettings {
  std::optional<std::string> api_key;  // the stored key; absent when none is stored
  HostAllowList hosts;
};

// The key rule of the access guard on its own, for handlers outside /api/v1 (dashboard
// session, WebSocket upgrade, QR code): a caller exempt from the key, or the stored key
// presented. Without a stored key only exempt callers are authorised.
bool is_authorized_caller(const Request& request, const AccessSettings& settings);

// ---- Fixed answers ----------------------------------------------------------------------------

Response upgrade_required_response();  // 426, HTTPS is required ... (plain text)
Response forbidden_origin_response();  // 403 "Forbidden origin"
Response unauthorized_response();      // 401 {"error":{"code":"UNAUTHORIZED","details":null,...}}
Response shutting_down_response();     // 503 {"error":{"code":"SHUTTING_DOWN","details":null,...}}

// ---- Guards -----------------------------------------------------------------------------------

struct AccessDecision {
  // Set when the guard answers the request itself (security headers already applied).
  std::optional<Response> rejection;
  // The HTTPS flag for apply_security_headers on the answer of a request let through.
  bool https = false;
};

// The access guard of the /api/v1 routes. When `rejection` is empty the caller passes the
// request on and applies the security headers with `https` to whatever answer comes back.
AccessDecision access_guard(const Request& request, const AccessSettings& settings);

// The shutdown guard: the fixed 503 answer once the runtime is shutting down, else nothing.
std::optional<Response> shutdown_guard(bool shutting_down);

// Convenience for callers: runs the access guard, then (when let through) `next`, and puts
// the security headers on the answer. `next` is any callable returning Response.
template <class Next>
Response guarded(const Request& request, const AccessSettings& settings, Next&& next);

// ---- Logging ----------------------------------------------------------------------------------

// The request target as it may appear in a log line: the path only (query strings may carry
// credentials and are never logged).
std::string_view loggable_target(std::string_view target);

}  // namespace ostrel::api

#include "api/http/security_headers.h"

template <class Next>
ostrel::api::Response ostrel::api::guarded(const Request& request, const AccessSettings& settings,
                                           Next&& next) {
  AccessDecision decision = access_guard(request, settings);
  if (decision.rejection) return std::move(*decision.rejection);
  Response response = std::forward<Next>(next)();
  apply_security_headers(response.headers, decision.https);
  return response;
}
