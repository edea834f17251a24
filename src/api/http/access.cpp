#include "api/http/access.h"

#include <array>

#include <boost/asio/ip/host_name.hpp>
#include <boost/system/error_code.hpp>

#include "api/http/error.h"
#include "util/ascii.h"
#include "util/percent.h"

namespace ostrel::api {

namespace {

template <class Fn>
void for_each_piece(std::string_view s, char sep, Fn&& fn) {
  while (true) {
    const auto pos = s.find(sep);
    fn(s.substr(0, pos));
    if (pos == std::string_view::npos) return;
    s.remove_prefix(pos + 1);
  }
}

std::optional<IpAddress> parse_ip(std::string_view text) {
  // Scoped IPv6 forms ("fe80::1%eth0") are not plain addresses.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return addr;
}

std::optional<IpAddress> read_candidate(std::string_view candidate) {
  candidate = util::trim_blanks(candidate);
  if (!candidate.empty() && candidate.front() == '[') {
    const auto close = candidate.find(']');
    if (close != std::string_view::npos) return parse_ip(candidate.substr(1, close - 1));
  }
  if (auto whole = parse_ip(candidate)) return whole;
  return parse_ip(candidate.substr(0, candidate.find(':')));
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::optional<IpAddress> peer_address(const Request& request) {
  if (!request.peer) return std::nullopt;
  return request.peer->address;
}

constexpr std::string_view https_required_text =
    "HTTPS is required for public Ostrel dashboard/API access. Use an HTTPS reverse proxy, "
    "tunnel, or VPN; localhost and private LAN hosts remain allowed.";

}  // namespace

bool is_usable_header_text(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::optional<std::string_view> usable_header(const Headers& headers, std::string_view name) {
  auto value = headers.first(name);
  if (!value || !is_usable_header_text(*value)) return std::nullopt;
  return value;
}

bool is_private_address(const IpAddress& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  const auto b = v6.to_bytes();
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;  // fe80::/10
  const bool unique_local = (b[0] & 0xFE) == 0xFC;                // fc00::/7
  return link_local || unique_local;
}

ForwardedClients forwarded_clients(const Headers& headers) {
  ForwardedClients out;
  // Every field line counts: a proxy may append its own line after the client's (HAProxy) or
  // join the client's value with its own (nginx), and the client controls what comes first.
  const auto take = [&](std::string_view candidate) {
    if (auto a = read_candidate(candidate))
      out.addresses.push_back(*a);
    else
      out.unreadable = true;  // "unknown", an obfuscated "_name", a word or an empty piece
  };
  const auto read_forwarded = [&](std::string_view value) {
    for_each_piece(value, ',', [&](std::string_view element) {
      bool named = false;
      for_each_piece(element, ';', [&](std::string_view pair) {
        pair = util::trim_blanks(pair);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
          out.unreadable = true;
          return;
        }
        if (!util::ascii_iequals(util::trim_blanks(pair.substr(0, eq)), "for")) return;
        named = true;
        take(strip_quotes(util::trim_blanks(pair.substr(eq + 1))));
      });
      // A hop that does not say whom it relays could be relaying anyone.
      if (!named) out.unreadable = true;
    });
  };
  // Every field line counts: a proxy may append its own line after the client's (HAProxy) or
  // join the client's value with its own (nginx), and the client controls what comes first.
  for (const auto& [name, value] : headers) {
    const bool xff = util::ascii_iequals(name, "x-forwarded-for");
    const bool real_ip = !xff && util::ascii_iequals(name, "x-real-ip");
    const bool forwarded = !xff && !real_ip && util::ascii_iequals(name, "forwarded");
    if (!xff && !real_ip && !forwarded) continue;
    if (!is_usable_header_text(value)) {
      out.unreadable = true;  // a value a proxy may have appended to cannot be judged
      continue;
    }
    if (xff)
      for_each_piece(value, ',', take);
    else if (real_ip)
      take(value);
    else
      read_forwarded(value);
  }
  return out;
}

std::vector<IpAddress> forwarded_client_addresses(const Headers& headers) {
  return forwarded_clients(headers).addresses;
}

bool is_private_client(const Headers& headers, const std::optional<IpAddress>& peer) {
  if (!peer || !is_private_address(*peer)) return false;
  const ForwardedClients clients = forwarded_clients(headers);
  if (clients.unreadable) return false;
  for (const auto& a : clients.addresses) {
    if (!is_private_address(a)) return false;
  }
  return true;
}

bool is_loopback_address(const IpAddress& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6().is_loopback();
}

bool is_loopback_client(const Headers& headers, const std::optional<IpAddress>& peer) {
  if (!peer || !is_loopback_address(*peer)) return false;
  const ForwardedClients clients = forwarded_clients(headers);
  if (clients.unreadable) return false;
  for (const auto& a : clients.addresses) {
    if (!is_loopback_address(a)) return false;
  }
  return true;
}

bool is_https_request(const Headers& headers, const std::optional<IpAddress>& peer) {
  // Only a proxy on the private network is trusted to say how the client connected.
  if (!peer || !is_private_address(*peer)) return false;
  if (auto proto = usable_header(headers, "x-forwarded-proto")) {
    bool https = false;
    for_each_piece(*proto, ',', [&](std::string_view p) {
      https = https || util::ascii_iequals(util::trim_blanks(p), "https");
    });
    if (https) return true;
  }
  if (auto fwd = usable_header(headers, "forwarded")) {
    if (util::ascii_lower(*fwd).find("proto=https") != std::string::npos) return true;
  }
  if (auto ssl = usable_header(headers, "x-forwarded-ssl")) {
    if (util::ascii_iequals(*ssl, "on")) return true;
  }
  return false;
}

bool is_transport_allowed(const Headers& headers, const std::optional<IpAddress>& peer) {
  return is_private_client(headers, peer) || is_https_request(headers, peer);
}

bool check_origin(const Headers& headers, const std::optional<IpAddress>& peer) {
  const auto origin = usable_header(headers, "origin");
  if (!origin) return true;  // no header, or one that is not text: not a browser origin
  if (*origin == "null") return false;
  const std::string_view scheme = is_https_request(headers, peer) ? "https" : "http";
  std::vector<std::string_view> hosts;
  if (auto host = usable_header(headers, "host")) hosts.push_back(*host);
  if (auto fwd_host = usable_header(headers, "x-forwarded-host")) {
    hosts.push_back(fwd_host->substr(0, fwd_host->find(',')));
  }
  for (const auto candidate : hosts) {
    const std::string expected = std::string(scheme) + "://" + std::string(util::trim_blanks(candidate));
    if (util::ascii_iequals(expected, *origin)) return true;
  }
  return false;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

bool check_api_key(const Headers& headers, std::string_view key) {
  bool bearer = false;
  if (auto auth = usable_header(headers, "authorization")) {
    constexpr std::string_view prefix = "Bearer ";
    if (auth->size() >= prefix.size() && auth->substr(0, prefix.size()) == prefix) {
      bearer = constant_time_equals(auth->substr(prefix.size()), key);
    }
  }
  bool cookie = false;
  if (auto value = usable_header(headers, "cookie")) {
    bool taken = false;
    for_each_piece(*value, ';', [&](std::string_view piece) {
      if (taken) return;
      piece = util::trim_blanks(piece);
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos || piece.substr(0, eq) != dashboard_cookie_name) return;
      const std::string decoded = util::percent_decode(piece.substr(eq + 1));
      if (!util::is_valid_utf8(decoded)) return;
      taken = true;
      cookie = constant_time_equals(decoded, key);
    });
  }
  // An empty stored key would otherwise be matched by "Bearer " or an empty cookie.
  return !key.empty() && (bearer || cookie);
}

std::optional<std::string> url_host(std::string_view url) {
  url = util::trim_blanks(url);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const auto scheme = url.substr(0, sep);
  if (!util::ascii_iequals(scheme, "http") && !util::ascii_iequals(scheme, "https")) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  std::string out = util::ascii_lower(host);
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

std::vector<std::string> this_machine_names() {
  std::vector<std::string> names;
  boost::system::error_code ec;
  const std::string host = util::ascii_lower(boost::asio::ip::host_name(ec));
  if (ec || host.empty()) return names;
  names.push_back(host);
  const std::string label = host.substr(0, host.find('.'));
  if (label != host) names.push_back(label);
  names.push_back(label + ".local");
  return names;
}

HostAllowList make_host_allow_list(const std::optional<std::string>& public_dashboard_url,
                                   bool private_network_without_key) {
  HostAllowList allow;
  allow.private_network_without_key = private_network_without_key;
  allow.machine_names = this_machine_names();
  if (public_dashboard_url) allow.public_host = url_host(*public_dashboard_url);
  return allow;
}

std::optional<std::string> parse_host_value(std::string_view value) {
  if (!is_usable_header_text(value)) return std::nullopt;
  std::string_view host = util::trim_blanks(value);
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ip(host.substr(1, close - 1));
    if (!ip || !ip->is_v6()) return std::nullopt;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;  // "[::1]evil.example"
      port = after.substr(1);
      has_port = true;
    }
    host = host.substr(1, close - 1);
  } else if (const auto ip = parse_ip(host); ip && ip->is_v6()) {
    // A bare IPv6 literal, sent by some clients.
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      has_port = true;
      host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    for (const char c : host) {
      const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '.' || c == '_';
      if (!name_char) return std::nullopt;
    }
  }
  if (has_port) {
    if (port.size() > 5) return std::nullopt;
    for (const char c : port)
      if (c < '0' || c > '9') return std::nullopt;  // "localhost:evil", "localhost:1@evil.example"
  }
  std::string name = util::ascii_lower(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

namespace {

// The authority of an absolute-form target ("http://host:port/path"), absent for the origin
// form; an empty view for an absolute form that names no authority.
std::optional<std::string_view> absolute_target_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::nullopt;
  const auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool is_allowed_name(const std::string& name, const HostAllowList& allow) {
  if (parse_ip(name)) return true;
  if (name == "localhost") return true;
  for (const auto& m : allow.machine_names) {
    if (util::ascii_iequals(m, name)) return true;
  }
  return allow.public_host && util::ascii_iequals(*allow.public_host, name);
}

}  // namespace

bool is_allowed_host(const Headers& headers, const HostAllowList& allow) {
  const auto raw = headers.first("host");
  // Browsers always send Host; a client without one is not a page that DNS could rebind.
  if (!raw) return true;
  const auto name = parse_host_value(*raw);
  return name && is_allowed_name(*name, allow);
}

bool is_allowed_host(const Request& request, const HostAllowList& allow) {
  // With an absolute-form target the target's authority is the host the request is for.
  if (const auto authority = absolute_target_authority(request.target)) {
    const auto name = parse_host_value(*authority);
    return name && is_allowed_name(*name, allow);
  }
  return is_allowed_host(request.headers, allow);
}

std::optional<std::string> host_framing_error(std::string_view target, const Headers& headers, bool http11) {
  std::size_t count = 0;
  std::optional<std::string_view> value;
  for (const auto& [name, v] : headers) {
    if (!util::ascii_iequals(name, "host")) continue;
    ++count;
    value = v;
  }
  if (count > 1) return "more than one Host header";
  if (count == 0 && http11) return "missing Host header";
  if (value && !parse_host_value(*value)) return "malformed Host header";
  if (const auto authority = absolute_target_authority(target)) {
    const auto scheme = target.substr(0, target.find("://"));
    if (!util::ascii_iequals(scheme, "http") && !util::ascii_iequals(scheme, "https"))
      return "unsupported target scheme";
    if (authority->find('@') != std::string_view::npos || !parse_host_value(*authority))
      return "malformed target authority";
  }
  return std::nullopt;
}

bool is_local_network_caller(const Headers& headers, const std::optional<IpAddress>& peer,
                             const HostAllowList& allow) {
  const bool near = is_loopback_client(headers, peer) ||
                    (allow.private_network_without_key && is_private_client(headers, peer));
  return near && is_allowed_host(headers, allow);
}

bool is_local_network_caller(const Request& request, const HostAllowList& allow) {
  const auto peer = peer_address(request);
  const bool near = is_loopback_client(request.headers, peer) ||
                    (allow.private_network_without_key && is_private_client(request.headers, peer));
  return near && is_allowed_host(request, allow);
}

bool is_authorized_caller(const Request& request, const AccessSettings& settings) {
  if (is_local_network_caller(request, settings.hosts)) return true;
  return settings.api_key && check_api_key(request.headers, *settings.api_key);
}

Response upgrade_required_response() { return Response::text(426, std::string(https_required_text)); }

Response forbidden_origin_response() { return Response::text(403, "Forbidden origin"); }

Response unauthorized_response() {
  return Response::json(401, error_envelope_with_null_details("UNAUTHORIZED", "Unauthorized"));
}

Response shutting_down_response() {
  return Response::json(503, error_envelope_with_null_details("SHUTTING_DOWN", "Runtime is shutting down"));
}

AccessDecision access_guard(const Request& request, const AccessSettings& settings) {
  AccessDecision decision;
  if (!request.peer) {
    // The server always attaches the peer; a request without one cannot be judged.
    decision.rejection =
        Response::text(500, "Missing request extension: connection information was not found.");
    return decision;
  }
  const auto peer = peer_address(request);
  const Headers& h = request.headers;
  if (!is_transport_allowed(h, peer)) {
    decision.rejection = upgrade_required_response();
    apply_security_headers(*decision.rejection, false);
    return decision;
  }
  if (!check_origin(h, peer)) {
    decision.rejection = forbidden_origin_response();
    apply_security_headers(*decision.rejection, false);
    return decision;
  }
  decision.https = is_https_request(h, peer);
  // Without a stored key nobody outside the private network is let in.
  if (is_authorized_caller(request, settings)) return decision;
  decision.rejection = unauthorized_response();
  apply_security_headers(*decision.rejection, decision.https);
  return decision;
}

std::optional<Response> shutdown_guard(bool shutting_down) {
  if (!shutting_down) return std::nullopt;
  return shutting_down_response();
}

std::string_view loggable_target(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

}  // namespace ostrel::api
