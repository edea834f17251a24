#include "api/dashboard/dashboard_pages.h"

#include <nlohmann/json.hpp>

#include "api/dashboard/dashboard.h"
#include "api/http/access.h"
#include "api/http/security_headers.h"
#include "config/config.h"
#include "streetview/streetview.h"
#include "util/ascii.h"
#include "util/embedded.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/url_scheme.h"

namespace ostrel::api {

namespace {

constexpr std::string_view kDashboardTarget = "ostrel_runtime::api::dashboard";

// The script's one line of outside hosts, which start-up writes from the settings.
constexpr std::string_view kHostsLinePrefix = "const DASHBOARD_HOSTS = ";

// What the hosts are read from: the settings, and the Matterport addresses the Matterport routes
// read from them.
struct HostSources {
  const config::Config& config;
  const matterport::MatterportOrigins& matterport;
};

// Where each host of the script comes from: the setting's name (for the WARN) and the address it
// gives (nullopt: the setting leaves that host out of the line). A host of the line without a row
// here keeps its default. A row with `sub_host` takes a "{s}" template (the tile's sub-host
// letter) in its host.
struct HostSetting {
  std::string_view key;
  std::string_view setting;
  std::optional<std::string> (*origin)(const HostSources&);
  bool sub_host = false;
};

// The satellite fallback source at `index` of the setting's list; a shorter list, or a blank
// entry, leaves it out.
template <std::size_t index>
std::optional<std::string> satellite_fallback(const HostSources& in) {
  std::vector<std::string> urls = streetview::map_satellite_fallback_urls_from_config(in.config);
  if (urls.size() <= index || urls[index].empty()) return std::nullopt;
  return std::move(urls[index]);
}

const HostSetting kHostSettings[] = {
    {"map_satellite", "map_tiles_satellite_url",
     [](const HostSources& in) -> std::optional<std::string> {
       return streetview::map_tile_sources_from_config(in.config).satellite_url;
     }},
    {"map_satellite_fallback", "map_tiles_satellite_fallback_urls", satellite_fallback<0>},
    {"map_satellite_query", "map_tiles_satellite_fallback_urls", satellite_fallback<1>},
    {"map_street", "map_tiles_street_url",
     [](const HostSources& in) -> std::optional<std::string> {
       return streetview::map_tile_sources_from_config(in.config).street_url;
     },
     true},
    {"youtube_watch", "youtube_web_host",
     [](const HostSources& in) -> std::optional<std::string> {
       return "https://" + config::youtube_web_host_of(in.config);
     }},
    {"matterport_space", "matterport_discover_origin",
     [](const HostSources& in) -> std::optional<std::string> { return in.matterport.discover_origin; }},
    {"matterport_viewer", "matterport_viewer_origin",
     [](const HostSources& in) -> std::optional<std::string> { return in.matterport.viewer_origin; }},
};

const HostSetting* host_row(std::string_view key) {
  for (const HostSetting& row : kHostSettings)
    if (row.key == key) return &row;
  return nullptr;
}

constexpr std::string_view docs_csp =
    "default-src 'self'; style-src 'unsafe-inline' 'self'; script-src 'unsafe-inline' 'self'; "
    "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'";

std::string join_pieces(std::string_view folder) {
  std::string out;
  bool first = true;
  // The embedded table is sorted by path, so the pieces come in their numbered order.
  for (const auto& file : embedded::web_files()) {
    if (!file.path.starts_with(folder)) continue;
    if (!first) out += '\n';
    out += file.bytes;
    first = false;
  }
  return out;
}

// A static asset: no access test, the content type, its cache rule and nosniff, nothing else.
Response asset(std::string_view content_type, std::string body, std::string_view cache_control) {
  Response r = Response::with_body(200, std::string(content_type), std::move(body));
  r.headers.set("cache-control", std::string(cache_control));
  r.headers.set("x-content-type-options", "nosniff");
  return r;
}

Response html_page(std::string_view path, bool https) {
  Response r = Response::with_body(200, "text/html; charset=utf-8", std::string(web_file(path)));
  apply_security_headers(r, https);
  return r;
}

const nlohmann::ordered_json* find_host_value(const nlohmann::ordered_json& hosts, std::string_view key) {
  const auto it = hosts.find(std::string(key));
  return it == hosts.end() ? nullptr : &*it;
}

bool is_alnum(char c) {
  return util::ascii_is_digit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
  return util::ascii_is_digit(static_cast<unsigned char>(c)) ||
         (util::ascii_lower(c) >= 'a' && util::ascii_lower(c) <= 'f');
}

// A sequence of host-name characters: labels of letters, digits and "-", separated by ".", with
// an optional leading "*." wildcard.
bool is_host_name(std::string_view host) {
  if (host.starts_with("*.")) host.remove_prefix(2);
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.size() > 253) return false;
  char previous = '.';
  for (const char c : host) {
    const bool alnum = is_alnum(c);
    if (!alnum && c != '-' && c != '.') return false;
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

// Whether a value may stand for a host the script addresses: an origin naming one host (no
// wildcard), for a sub-host row also with "{s}" places that stand for one letter each.
bool is_host_value(const HostSetting* row, std::string_view text) {
  if (text.find('*') != std::string_view::npos) return false;
  if (!row || !row->sub_host || text.find("{s}") == std::string_view::npos)
    return is_dashboard_host_origin(text);
  std::string probe(text);
  for (std::size_t at = probe.find("{s}"); at != std::string::npos; at = probe.find("{s}", at))
    probe.replace(at, 3, "a");
  return is_dashboard_host_origin(probe);
}

}  // namespace

bool is_dashboard_host_origin(std::string_view text) {
  const std::size_t rest = util::http_scheme_length(text);
  if (rest == 0) return false;
  std::string_view authority = text.substr(rest);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (const char c : authority.substr(1, close - 1))
      if (!is_hex(c) && c != ':' && c != '.') return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (!is_host_name(host)) return false;
  }
  if (port.size() > 5) return false;
  for (const char c : port)
    if (!util::ascii_is_digit(static_cast<unsigned char>(c))) return false;
  return true;
}

DashboardAssets make_dashboard_assets(const config::Config& config,
                                      const matterport::MatterportOrigins& matterport) {
  DashboardAssets assets;
  assets.script = dashboard_script();
  assets.styles = dashboard_styles();

  const std::size_t start = assets.script.starts_with(kHostsLinePrefix)
                                ? 0
                                : assets.script.find("\n" + std::string(kHostsLinePrefix));
  if (start == std::string::npos) panic("the dashboard script has no DASHBOARD_HOSTS line");
  const std::size_t line_start = start == 0 ? 0 : start + 1;
  const std::size_t line_end = assets.script.find('\n', line_start);
  const std::string_view line =
      std::string_view(assets.script)
          .substr(line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
  if (!line.ends_with(';')) panic("the dashboard script's DASHBOARD_HOSTS line does not end with ';'");
  const std::string_view value =
      line.substr(kHostsLinePrefix.size(), line.size() - kHostsLinePrefix.size() - 1);
  nlohmann::ordered_json hosts = nlohmann::ordered_json::parse(value, nullptr, false);
  if (!hosts.is_object()) panic("the dashboard script's DASHBOARD_HOSTS line is not a JSON object");

  for (const HostSetting& row : kHostSettings) {
    const nlohmann::ordered_json* current = find_host_value(hosts, row.key);
    if (!current) panic("the dashboard script's DASHBOARD_HOSTS line has no " + std::string(row.key));
    const std::optional<std::string> origin = row.origin(HostSources{config, matterport});
    if (!origin) {
      hosts.erase(std::string(row.key));
    } else if (is_host_value(&row, *origin)) {
      hosts[std::string(row.key)] = *origin;
    } else {
      log::warn(kDashboardTarget,
                "The setting {} gives no usable http(s) address for the dashboard; it keeps {}", row.setting,
                current->get<std::string>());
    }
  }
  for (const auto& [key, origin] : hosts.items()) {
    if (!origin.is_string() || !is_host_value(host_row(key), origin.get<std::string>()))
      panic("the dashboard script's default host " + key + " is not an http(s) origin");
    assets.hosts.emplace_back(key, origin.get<std::string>());
  }
  assets.script.replace(line_start, line.size(), std::string(kHostsLinePrefix) + hosts.dump() + ";");
  assets.content_security_policy = dashboard_content_security_policy(assets.hosts);
  return assets;
}

std::string_view web_file(std::string_view path) {
  if (auto bytes = embedded::find(embedded::web_files(), path)) return *bytes;
  panic("web file missing from the build: " + std::string(path));
}

std::string dashboard_script() { return join_pieces("dashboard/js/"); }
std::string dashboard_styles() { return join_pieces("dashboard/css/"); }

std::string_view api_docs_content_security_policy() { return docs_csp; }

HandlerResult redirect_to_dashboard(ApiRequest& /*request*/) {
  Response r;
  r.status = 303;
  r.headers.add("location", "/dashboard");
  return Reply(std::move(r));
}

HandlerResult get_dashboard_script(ApiRequest& /*request*/, const DashboardAssets& assets) {
  return Reply(asset("application/javascript; charset=utf-8", assets.script, "no-store"));
}

HandlerResult get_dashboard_styles(ApiRequest& /*request*/, const DashboardAssets& assets) {
  return Reply(asset("text/css; charset=utf-8", assets.styles, "no-store"));
}

HandlerResult get_brand_logo(ApiRequest& /*request*/) {
  return Reply(asset("image/svg+xml; charset=utf-8", std::string(web_file("brand/ostrel-logo.svg")),
                     "public, max-age=86400"));
}

HandlerResult serve_login_page(ApiRequest& request) {
  if (auto refused = dashboard_transport_refusal(request)) return Reply(std::move(*refused));
  return Reply(html_page("login.html", is_https_request(request.headers, request.peer_address())));
}

HandlerResult serve_api_docs(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  if (auto refused = dashboard_transport_refusal(request)) return Reply(std::move(*refused));
  const bool https = is_https_request(request.headers, request.peer_address());
  const auto key = context->state.with_read([](const runtime::SharedState& s) { return s.config.api_key; });
  // Unlike the dashboard page, a caller on the private network needs the key here too.
  if (key && !check_api_key(request.headers, *key)) {
    Response r = Response::text(401, "Unauthorized");
    apply_security_headers(r, https);
    return Reply(std::move(r));
  }
  Response r = html_page("api-docs.html", https);
  r.headers.set("content-security-policy", std::string(docs_csp));
  return Reply(std::move(r));
}

}  // namespace ostrel::api
