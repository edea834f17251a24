#include "api/dashboard_pages.h"

#include "api/access.h"
#include "api/dashboard.h"
#include "api/security_headers.h"
#include "util/embedded.h"
#include "util/panic.h"

namespace ostrel::api {

namespace {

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

}  // namespace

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

HandlerResult get_dashboard_script(ApiRequest& /*request*/) {
  return Reply(asset("application/javascript; charset=utf-8", dashboard_script(), "no-store"));
}

HandlerResult get_dashboard_styles(ApiRequest& /*request*/) {
  return Reply(asset("text/css; charset=utf-8", dashboard_styles(), "no-store"));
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
