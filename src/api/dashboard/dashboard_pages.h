// The browser side served beside the API: the site root's redirect, the dashboard's script and
// style sheet joined from their pieces, the logo (also the site icon), the login page and the API
// documentation page. Their texts are the embedded web files; nothing is read from disk.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/router.h"
#include "matterport/curated_index.h"

namespace ostrel::config {
struct Config;
}

namespace ostrel::api {

// The outside hosts the dashboard script addresses, by use ("map_street", "youtube_watch"), in the
// order of the script's `DASHBOARD_HOSTS` line. Each value is an http(s) origin: scheme, host,
// optional port; the street map's host may hold "{s}" for the tile's sub-host letter a-d.
using DashboardHosts = std::vector<std::pair<std::string, std::string>>;

// What the dashboard serves that follows the settings, made once when the control server starts:
// the script with its host line written from the settings, the style sheet, and the page's
// Content-Security-Policy built from the same hosts. With default settings the script is its
// pieces joined byte for byte.
struct DashboardAssets {
  std::string script;
  std::string styles;
  DashboardHosts hosts;
  std::string content_security_policy;
};

// A setting that gives no usable origin keeps the script's default, with a WARN naming the
// setting (never its value's secrets: host settings hold none). The map's satellite fallbacks
// that the setting's list leaves out are left out of the line. `matterport` is the Matterport
// addresses as the Matterport routes read them from the same settings.
DashboardAssets make_dashboard_assets(const config::Config& config,
                                      const matterport::MatterportOrigins& matterport);

// Whether a text is an http(s) origin the script and the policy may carry: "http" or "https" (any
// letter case), "://", a host name (letters, digits, "-", "." and a leading "*." wildcard) or a
// bracketed IPv6 literal, an optional port of 1 to 5 digits, and nothing else.
bool is_dashboard_host_origin(std::string_view text);

// One embedded web file by its path under web/ ("login.html", "brand/ostrel-logo.svg").
// Every file named here is built into the program; a missing one is a broken build.
std::string_view web_file(std::string_view path);

// The pieces under web/dashboard/js (web/dashboard/css) in file-name order, joined with one line
// feed between neighbours: the script as served with default settings.
std::string dashboard_script();
std::string dashboard_styles();

// The Content-Security-Policy of the API documentation page.
std::string_view api_docs_content_security_policy();

// GET /, the static assets (the script and style sheet are the assets'), GET /dashboard/login and
// GET /api-docs.
HandlerResult redirect_to_dashboard(ApiRequest& request);
HandlerResult get_dashboard_script(ApiRequest& request, const DashboardAssets& assets);
HandlerResult get_dashboard_styles(ApiRequest& request, const DashboardAssets& assets);
HandlerResult get_brand_logo(ApiRequest& request);
HandlerResult serve_login_page(ApiRequest& request);
HandlerResult serve_api_docs(ApiRequest& request);

}  // namespace ostrel::api
