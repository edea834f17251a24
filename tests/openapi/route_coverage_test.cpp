// The route table and the OpenAPI document describe the same API: every route the control server
// answers is documented or named below as undocumented with its reason, and every documented
// operation is served or named below as not built yet. A new route, or a new documented
// operation, needs one or the other; an entry that no longer applies must go.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/http/context.h"
#include "api/http/router.h"
#include "api/system/openapi.h"
#include "support/api_handler.h"

namespace {

struct Operation {
  std::string method;
  std::string path;  // the whole path; captures written as {}
  auto operator<=>(const Operation&) const = default;
};

struct Named {
  std::string_view method;
  std::string_view path;
  std::string_view why;
};

// Served, and deliberately not in the document.
constexpr Named kUndocumented[] = {
    // The document describes the API under its server address /api/v1; these are the browser's
    // pages, their assets and the WebSocket, outside it.
    {"GET", "/", "redirects the browser to the dashboard"},
    {"GET", "/dashboard.js", "the dashboard's script"},
    {"GET", "/dashboard.css", "the dashboard's style sheet"},
    {"GET", "/brand/ostrel-logo.svg", "the logo"},
    {"GET", "/favicon.ico", "the logo as the browser's icon"},
    {"GET", "/dashboard/login", "the login page"},
    {"GET", "/api-docs", "the page that shows this document"},
    {"GET", "/matterport-bundle/{}", "the showcase bundle folder's files"},
    {"GET", "/dashboard", "the dashboard page"},
    {"POST", "/dashboard/session", "the dashboard's login form"},
    {"GET", "/dashboard/qr.svg", "the dashboard's QR code image"},
    {"GET", "/ws", "the WebSocket upgrade; its protocol is not an HTTP operation"},
    // Routes the published document of this version leaves out.
    {"GET", "/api/v1/openapi.json", "the document itself"},
    {"GET", "/api/v1/debug/runtime-snapshot", "a diagnostics dump for support, not part of the control API"},
    {"POST", "/api/v1/view/pitch_delta", "not in the published operation table"},
    {"GET", "/api/v1/view/content_zoom", "not in the published operation table"},
    {"POST", "/api/v1/view/content_zoom", "not in the published operation table"},
    {"GET", "/api/v1/objects/state", "not in the published operation table"},
    {"POST", "/api/v1/objects/spawn", "not in the published operation table"},
    {"POST", "/api/v1/objects/clear", "not in the published operation table"},
    {"POST", "/api/v1/objects/import-local", "not in the published operation table"},
    {"POST", "/api/v1/objects/{}/select", "not in the published operation table"},
    {"POST", "/api/v1/objects/{}/transform", "not in the published operation table"},
    {"POST", "/api/v1/objects/{}/reset", "not in the published operation table"},
    {"POST", "/api/v1/objects/{}/visibility", "not in the published operation table"},
    {"POST", "/api/v1/objects/{}/duplicate", "not in the published operation table"},
    {"DELETE", "/api/v1/objects/{}", "not in the published operation table"},
    {"POST", "/api/v1/objects/environment/sample", "not in the published operation table"},
    {"POST", "/api/v1/objects/environment/move", "not in the published operation table"},
    {"POST", "/api/v1/objects/environment/reset", "not in the published operation table"},
    {"POST", "/api/v1/objects/environment/exit", "not in the published operation table"},
    {"GET", "/api/v1/intuiface/cloud/config", "not in the published operation table"},
    {"POST", "/api/v1/intuiface/cloud/api-key", "not in the published operation table"},
    {"DELETE", "/api/v1/intuiface/cloud/api-key", "not in the published operation table"},
    {"POST", "/api/v1/intuiface/cloud/player-id", "not in the published operation table"},
    {"DELETE", "/api/v1/intuiface/cloud/player-id", "not in the published operation table"},
    {"GET", "/api/v1/intuiface/cloud/players", "not in the published operation table"},
    {"POST", "/api/v1/intuiface/player/launch", "not in the published operation table"},
    {"POST", "/api/v1/intuiface/player/close", "not in the published operation table"},
    {"POST", "/api/v1/intuiface/player/restart", "not in the published operation table"},
    {"GET", "/api/v1/sketchfab/auth/status", "not in the published operation table"},
    {"POST", "/api/v1/sketchfab/auth/start", "not in the published operation table"},
    {"GET", "/api/v1/sketchfab/auth/callback", "not in the published operation table"},
    {"DELETE", "/api/v1/sketchfab/auth", "not in the published operation table"},
    {"GET", "/api/v1/sketchfab/capabilities", "not in the published operation table"},
    {"GET", "/api/v1/sketchfab/search", "not in the published operation table"},
    {"POST", "/api/v1/sketchfab/download", "not in the published operation table"},
    {"POST", "/api/v1/sketchfab/spawn", "not in the published operation table"},
    {"POST", "/api/v1/sketchfab/environment/load", "not in the published operation table"},
    {"GET", "/api/v1/intuiface/cloud/experiences", "not in the published operation table"},
    {"GET", "/api/v1/intuiface/cloud/experience-thumbnail", "not in the published operation table"},
    {"POST", "/api/v1/intuiface/cloud/play", "not in the published operation table"},
    {"GET", "/api/v1/intuiface/cloud/play/{}", "not in the published operation table"},
    {"DELETE", "/api/v1/intuiface/cloud/play/{}", "not in the published operation table"},
};

// Documented, and not built yet: named by the area that will serve them (none at the moment).
const std::vector<Named> kNotBuiltYet = {};

std::string captures_as_braces(const std::string& path) {
  static const std::regex capture(R"(\{[^}]*\})");
  return std::regex_replace(path, capture, "{}");
}

std::set<Operation> served_operations() {
  std::set<Operation> out;
  const ostrel::test::ApiFixture fixture;
  for (const auto& route : ostrel::api::route_table(fixture.context))
    out.insert({route.method, captures_as_braces(route.path)});
  return out;
}

std::set<Operation> documented_operations() {
  const auto doc = nlohmann::json::parse(ostrel::api::openapi_document());
  const std::string base = doc.at("servers").at(0).at("url").get<std::string>();
  std::set<Operation> out;
  for (const auto& [path, item] : doc.at("paths").items())
    for (const auto& [method, operation] : item.items()) {
      std::string upper = method;
      for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
      out.insert({upper, captures_as_braces(base + path)});
    }
  return out;
}

std::map<Operation, std::string_view> named(std::span<const Named> list) {
  std::map<Operation, std::string_view> out;
  for (const auto& n : list) {
    const bool added = out.emplace(Operation{std::string(n.method), std::string(n.path)}, n.why).second;
    EXPECT_TRUE(added) << n.method << " " << n.path << " is named twice";
  }
  return out;
}

}  // namespace

TEST(RouteCoverage, EveryServedRouteIsDocumentedOrNamedAsUndocumented) {
  const auto served = served_operations();
  const auto documented = documented_operations();
  const auto undocumented = named(kUndocumented);
  ASSERT_FALSE(served.empty());
  for (const auto& op : served)
    EXPECT_TRUE(documented.contains(op) || undocumented.contains(op))
        << op.method << " " << op.path
        << " is served but neither in web/openapi.json (tools/gen_openapi.py) nor in kUndocumented";
  for (const auto& [op, why] : undocumented) {
    EXPECT_TRUE(served.contains(op)) << op.method << " " << op.path << " is in kUndocumented but not served";
    EXPECT_FALSE(documented.contains(op))
        << op.method << " " << op.path << " is in kUndocumented but documented (" << why << ")";
  }
}

TEST(RouteCoverage, EveryDocumentedOperationIsServedOrNamedAsNotBuiltYet) {
  const auto served = served_operations();
  const auto documented = documented_operations();
  const auto not_built = named(kNotBuiltYet);
  ASSERT_FALSE(documented.empty());
  for (const auto& op : documented)
    EXPECT_TRUE(served.contains(op) || not_built.contains(op))
        << op.method << " " << op.path << " is documented but neither served nor in kNotBuiltYet";
  for (const auto& [op, area] : not_built) {
    EXPECT_TRUE(documented.contains(op))
        << op.method << " " << op.path << " is in kNotBuiltYet but not documented";
    EXPECT_FALSE(served.contains(op))
        << op.method << " " << op.path << " is served now (" << area << "): take it off kNotBuiltYet";
  }
}

// The comparison itself: a capture's name does not matter, its place does.
TEST(RouteCoverage, CapturesCompareByPlaceNotName) {
  EXPECT_EQ(captures_as_braces("/api/v1/media/jobs/{id}"), "/api/v1/media/jobs/{}");
  EXPECT_EQ(captures_as_braces("/matterport-bundle/{*rest}"), "/matterport-bundle/{}");
  EXPECT_EQ(captures_as_braces("/api/v1/status"), "/api/v1/status");
}
