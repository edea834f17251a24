#include "api/dashboard/dashboard.h"

#include <vector>

#include "api/dashboard/access_info.h"
#include "api/dashboard/dashboard_pages.h"
#include "api/dashboard/pairing.h"
#include "api/http/context.h"
#include "api/http/security_headers.h"
#include "config/config.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/qr.h"

namespace ostrel::api {

namespace {

constexpr std::string_view html_type = "text/html; charset=utf-8";

// The dashboard page's policy, directive by directive in their order: the fixed sources, then the
// script's hosts of the listed uses (keys of its DASHBOARD_HOSTS line) that the page loads from.
// The YouTube watch host is only text handed to the runtime, so it joins no directive; the map's
// tile hosts are where its images come from; the Matterport space-page and viewer hosts are what
// the settings make them.
struct CspDirective {
  std::string_view fixed;
  std::vector<std::string_view> host_uses;
};

const CspDirective kCspDirectives[] = {
    {"default-src 'self'", {}},
    {"img-src 'self' data: https://*.matterport.com",
     {"map_street", "map_satellite", "map_satellite_fallback", "map_satellite_query", "matterport_space",
      "matterport_viewer"}},
    {"style-src 'self'", {}},
    {"script-src 'self' https://static.matterport.com", {"matterport_viewer"}},
    {"connect-src 'self' ws: wss: https://*.matterport.com", {"matterport_space", "matterport_viewer"}},
    {"frame-src 'self' https://*.matterport.com", {"matterport_space", "matterport_viewer"}},
    {"base-uri 'none'", {}},
    {"frame-ancestors 'none'", {}},
};

// The sources a script host adds to a directive: the origin itself, or for a tile host whose
// "{s}" sub-host leads the host name its wildcard ("https://*.tiles.example"); a "{s}" elsewhere
// gives the four letters' origins.
std::vector<std::string> csp_sources(std::string_view origin) {
  const std::size_t at = origin.find("{s}");
  if (at == std::string_view::npos) return {std::string(origin)};
  const std::size_t host = origin.find("://");
  if (host != std::string_view::npos && at == host + 3 && origin.substr(at + 3).starts_with('.') &&
      origin.find("{s}", at + 3) == std::string_view::npos)
    return {std::string(origin.substr(0, at)) + "*" + std::string(origin.substr(at + 3))};
  std::vector<std::string> out;
  for (const char letter : {'a', 'b', 'c', 'd'}) {
    std::string source(origin);
    for (std::size_t p = source.find("{s}"); p != std::string::npos; p = source.find("{s}", p))
      source.replace(p, 3, 1, letter);
    out.push_back(std::move(source));
  }
  return out;
}

Response finish(Response r, bool https) {
  apply_security_headers(r, https);
  return r;
}

Response redirect_with_cookie(std::string_view key, bool https) {
  Response r;
  r.status = 303;
  r.headers.add("location", "/dashboard");
  r.headers.add("set-cookie", dashboard_cookie(key, https));
  return finish(std::move(r), https);
}

Response dashboard_page(const DashboardAssets& assets, bool https) {
  Response r = Response::with_body(200, std::string(html_type), std::string(dashboard_page_html()));
  r = finish(std::move(r), https);
  r.headers.set("content-security-policy", assets.content_security_policy);
  return r;
}

// Walks the "&"-separated pieces of a query in order, handing each one's raw name and raw value
// (nullopt without "=") to `pick`; the first value `pick` gives is the answer.
template <class Pick>
std::optional<std::string> first_query_value(std::string_view query, Pick&& pick) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const std::size_t eq = piece.find('=');
    const std::optional<std::string_view> raw_value =
        eq == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(piece.substr(eq + 1));
    if (auto value = pick(piece.substr(0, eq), raw_value)) return value;
    start = end + 1;
  }
  return std::nullopt;
}

// The first form-encoded value of `name` ("+" read as a blank).
std::optional<std::string> form_param(std::string_view query, std::string_view name) {
  return first_query_value(query, [&](std::string_view raw_name, std::optional<std::string_view> raw_value) {
    std::optional<std::string> value;
    if (util::percent_decode(raw_name, util::PlusMeans::Space) == name)
      value = util::percent_decode(raw_value.value_or(std::string_view()), util::PlusMeans::Space);
    return value;
  });
}

}  // namespace

std::string dashboard_cookie(std::string_view api_key, bool https) {
  std::string c = std::string(dashboard_cookie_name) + "=" + util::percent_encode(api_key) +
                  "; Path=/; Max-Age=2592000; SameSite=Strict; HttpOnly";
  if (https) c += "; Secure";
  return c;
}

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  return first_query_value(query, [&](std::string_view raw_name, std::optional<std::string_view> raw_value) {
    std::optional<std::string> value;
    if (raw_name != name) return value;
    value = raw_value ? util::percent_decode(*raw_value, util::PlusMeans::Plus) : std::string();
    if (!util::is_valid_utf8(*value)) value.reset();
    return value;
  });
}

std::string dashboard_content_security_policy(const DashboardHosts& hosts) {
  std::string out;
  for (const CspDirective& directive : kCspDirectives) {
    if (!out.empty()) out += "; ";
    out += directive.fixed;
    for (const std::string_view use : directive.host_uses)
      for (const auto& [key, origin] : hosts)
        if (key == use)
          for (const std::string& source : csp_sources(origin)) out += " " + source;
  }
  return out;
}

std::string_view dashboard_page_html() { return web_file("dashboard.html"); }
std::string_view locked_page_html() { return web_file("locked.html"); }

std::optional<Response> dashboard_transport_refusal(const Request& request) {
  const auto peer = request.peer_address();
  std::optional<Response> refused;
  if (!is_transport_allowed(request.headers, peer)) {
    refused = upgrade_required_response();
  } else if (!check_origin(request.headers, peer)) {
    refused = forbidden_origin_response();
  }
  if (refused) apply_security_headers(*refused, false);
  return refused;
}

HandlerResult create_dashboard_session(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  if (auto refused = dashboard_transport_refusal(request)) return Reply(std::move(*refused));
  const auto key = context->state.with_read([](const runtime::SharedState& s) { return s.config.api_key; });
  const bool https = is_https_request(request.headers, request.peer_address());
  if (!key) {
    Response r;
    r.status = 204;
    return Reply(finish(std::move(r), https));
  }
  if (check_api_key(request.headers, *key)) {
    Response r;
    r.status = 204;
    r.headers.add("set-cookie", dashboard_cookie(*key, https));
    return Reply(finish(std::move(r), https));
  }
  return Reply(finish(Response::text(401, "Unauthorized"), https));
}

HandlerResult serve_dashboard_page(ApiRequest& request, const DashboardAssets& assets) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  if (auto refused = dashboard_transport_refusal(request)) return Reply(std::move(*refused));
  std::optional<std::string> key;
  std::optional<std::string> public_url;
  bool private_pass = false;
  context->state.with_read([&](const runtime::SharedState& s) {
    key = s.config.api_key;
    public_url = s.config.public_dashboard_url;
    private_pass = s.config.allow_private_network_without_key;
  });
  const auto peer = request.peer_address();
  const bool https = is_https_request(request.headers, peer);
  if (!key) return Reply(dashboard_page(assets, https));

  if (auto presented = query_param(request.query, "api_key");
      presented && constant_time_equals(*presented, *key))
    return Reply(redirect_with_cookie(*key, https));

  if (auto token = query_param(request.query, "pair_token")) {
    const std::uint64_t now = runtime::pairing_now_ms();
    const bool consumed = context->state.with_write(
        [&](runtime::SharedState& s) { return consume_pairing_token(s.pairing, *token, now); });
    if (consumed) return Reply(redirect_with_cookie(*key, https));
  }

  const auto hosts = make_host_allow_list(public_url, private_pass);
  if (is_local_network_caller(request, hosts)) return Reply(dashboard_page(assets, https));
  if (check_api_key(request.headers, *key)) return Reply(dashboard_page(assets, https));

  Response locked = Response::with_body(401, std::string(html_type), std::string(locked_page_html()));
  locked = finish(std::move(locked), https);
  locked.headers.set("cache-control", "no-store");
  return Reply(std::move(locked));
}

HandlerResult get_dashboard_qr(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  if (auto refused = dashboard_transport_refusal(request)) return Reply(std::move(*refused));
  const runtime::AccessInputs in =
      context->state.with_read([](const runtime::SharedState& s) { return runtime::access_inputs(s); });
  const bool https = is_https_request(request.headers, request.peer_address());
  if (in.api_key && !check_api_key(request.headers, *in.api_key))
    return Reply(finish(Response::text(401, "Unauthorized"), https));

  const runtime::AccessResponse access =
      runtime::build_access_info(in.bind_address, in.port, in.api_key, in.public_dashboard_url);
  std::string text = access.primary_url;
  if (!in.api_key) {
    if (auto wanted = form_param(request.query, "url")) {
      const std::string_view trimmed = util::trim_white(*wanted);
      if (!trimmed.empty() && trimmed.size() <= 512) text = std::string(trimmed);
    }
  }
  auto svg = util::render_qr_svg(text);
  if (!svg) return Reply(finish(Response::text(400, "Could not create QR code"), https));
  Response r = Response::with_body(200, "image/svg+xml; charset=utf-8", std::move(*svg));
  r = finish(std::move(r), https);
  r.headers.set("cache-control", "no-store");
  return Reply(std::move(r));
}

}  // namespace ostrel::api
