// The dashboard's own routes outside /api/v1: the session cookie for the login page, the page
// bootstrap that turns a key or a one-time pairing token into that cookie, and the QR code of
// the dashboard's login address. Each handler applies the access building blocks itself.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "api/dashboard/dashboard_pages.h"
#include "api/http/router.h"

namespace ostrel::api {

// The Set-Cookie value carrying the API key: 30 days, whole site, same-site only, not
// readable by scripts, and Secure when the request came over HTTPS.
std::string dashboard_cookie(std::string_view api_key, bool https);

// The decoded value of the first parameter of this name in a query (without "?"); "+" stays
// "+"; a value that does not decode to UTF-8 is passed over.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The Content-Security-Policy of the dashboard page with the given hosts of the script.
std::string dashboard_content_security_policy(const DashboardHosts& hosts);

// The dashboard page and the page shown to a browser without the key (embedded web files).
std::string_view dashboard_page_html();
std::string_view locked_page_html();

// The transport and Origin tests of the dashboard's page routes: the refusal (426 or 403, with
// the security headers and never HSTS) when one fails, else nothing.
std::optional<Response> dashboard_transport_refusal(const Request& request);

// POST /dashboard/session, GET /dashboard (whose policy is the assets'), GET /dashboard/qr.svg.
HandlerResult create_dashboard_session(ApiRequest& request);
HandlerResult serve_dashboard_page(ApiRequest& request, const DashboardAssets& assets);
HandlerResult get_dashboard_qr(ApiRequest& request);

}  // namespace ostrel::api
