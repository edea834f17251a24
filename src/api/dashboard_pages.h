// The browser side served beside the API: the site root's redirect, the dashboard's script and
// style sheet joined from their pieces, the logo (also the site icon), the login page and the API
// documentation page. Their texts are the embedded web files; nothing is read from disk.
#pragma once
#include <string>
#include <string_view>

#include "api/router.h"

namespace ostrel::api {

// One embedded web file by its path under web/ ("login.html", "brand/ostrel-logo.svg").
// Every file named here is built into the program; a missing one is a broken build.
std::string_view web_file(std::string_view path);

// The pieces under web/dashboard/js (web/dashboard/css) in file-name order, joined with one line
// feed between neighbours.
std::string dashboard_script();
std::string dashboard_styles();

// The Content-Security-Policy of the API documentation page.
std::string_view api_docs_content_security_policy();

// GET /, the static assets, GET /dashboard/login and GET /api-docs.
HandlerResult redirect_to_dashboard(ApiRequest& request);
HandlerResult get_dashboard_script(ApiRequest& request);
HandlerResult get_dashboard_styles(ApiRequest& request);
HandlerResult get_brand_logo(ApiRequest& request);
HandlerResult serve_login_page(ApiRequest& request);
HandlerResult serve_api_docs(ApiRequest& request);

}  // namespace ostrel::api
