// The browser pages and assets through the program's router: the root redirect, the joined
// script and style sheet, the logo, the login and documentation pages with their tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "../api/test_http.h"
#include "api/api.h"
#include "api/dashboard/dashboard.h"
#include "api/dashboard/dashboard_pages.h"
#include "api/matterport/matterport_catalog.h"
#include "config/config.h"
#include "support/log_capture.h"

namespace ostrel::api {
namespace {

using test::make_request;
using test::run_sync;

struct Pages : ::testing::Test {
  runtime::SharedStateHandle state = test::make_state("the key");
  std::shared_ptr<const Router> router = build_router(test::make_context(state));

  // A public client relayed by an HTTPS proxy on this machine.
  static ApiRequest relayed(std::string target) {
    ApiRequest r = make_request("GET", std::move(target), "127.0.0.1");
    r.headers.add("x-forwarded-proto", "https");
    r.headers.add("x-forwarded-for", "203.0.113.9");
    return r;
  }
  Response send(ApiRequest request) {
    return run_sync([&]() -> boost::asio::awaitable<Reply> { co_return co_await router->handle(request); }())
        .response;
  }
};

// The pieces of one folder under web/ as the source tree holds them, in file-name order.
std::string pieces_from_source(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(OSTREL_SOURCE_DIR) + "/web/" + folder))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (i) out += '\n';
    out += text.str();
  }
  return out;
}

TEST_F(Pages, RootRedirectsWithoutBodyWhateverTheQuery) {
  for (const char* target : {"/", "/?mode=maps", "/?api_key=the%20key"}) {
    const Response r = send(make_request("GET", target, "203.0.113.9"));
    EXPECT_EQ(r.status, 303u) << target;
    EXPECT_EQ(r.headers.first("location"), "/dashboard");
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.headers.first("set-cookie"));
  }
}

TEST_F(Pages, AssetsAreOpenToEveryClientWithTheirHeaders) {
  struct Case {
    const char* path;
    const char* type;
    const char* cache;
  };
  const Case cases[] = {
      {"/dashboard.js", "application/javascript; charset=utf-8", "no-store"},
      {"/dashboard.css", "text/css; charset=utf-8", "no-store"},
      {"/brand/ostrel-logo.svg", "image/svg+xml; charset=utf-8", "public, max-age=86400"},
      {"/favicon.ico", "image/svg+xml; charset=utf-8", "public, max-age=86400"},
  };
  for (const auto& c : cases) {
    // A public address with a hostile Origin and no key: still served.
    ApiRequest request = make_request("GET", c.path, "203.0.113.9");
    request.headers.add("origin", "http://evil");
    const Response r = send(std::move(request));
    EXPECT_EQ(r.status, 200u) << c.path;
    EXPECT_EQ(r.headers.first("content-type"), c.type) << c.path;
    EXPECT_EQ(r.headers.first("cache-control"), c.cache) << c.path;
    EXPECT_EQ(r.headers.first("x-content-type-options"), "nosniff") << c.path;
    EXPECT_FALSE(r.headers.first("content-security-policy")) << c.path;
  }
  EXPECT_EQ(send(make_request("GET", "/favicon.ico")).body, web_file("brand/ostrel-logo.svg"));
  EXPECT_NE(web_file("brand/ostrel-logo.svg").find(R"(viewBox="0 0 1640.64 690.07")"),
            std::string_view::npos);
}

TEST_F(Pages, ScriptAndStylesAreTheirPiecesJoinedByOneLineFeed) {
  const std::string script = send(make_request("GET", "/dashboard.js")).body;
  EXPECT_EQ(script, pieces_from_source("dashboard/js"));
  EXPECT_EQ(script.substr(0, script.find('\n')), "// State, constants, element references, app registry");
  // Eighteen pieces, each opening with the one-line comment of its concern.
  std::size_t pieces = 0;
  for (const auto& file :
       std::filesystem::directory_iterator(std::string(OSTREL_SOURCE_DIR) + "/web/dashboard/js")) {
    std::ifstream in(file.path());
    std::string first;
    std::getline(in, first);
    EXPECT_TRUE(first.starts_with("// ")) << file.path();
    ++pieces;
  }
  EXPECT_EQ(pieces, 18u);
  EXPECT_EQ(send(make_request("GET", "/dashboard.css")).body, pieces_from_source("dashboard/css"));
}

TEST_F(Pages, LoginPageNeedsNoKeyButRefusesAForeignOrigin) {
  const Response page = send(relayed("/dashboard/login"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(page.headers.first("strict-transport-security"));
  EXPECT_EQ(page.headers.first("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.first("x-content-type-options"), "nosniff");
  EXPECT_NE(page.body.find("<title>Ostrel Unlock</title>"), std::string::npos);

  ApiRequest foreign = make_request("GET", "/dashboard/login", "127.0.0.1");
  foreign.headers.add("origin", "http://evil");
  const Response refused = send(std::move(foreign));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "Forbidden origin");
  EXPECT_EQ(refused.headers.first("content-type"), "text/plain; charset=utf-8");

  // A public client over plain HTTP is sent to HTTPS, without HSTS.
  const Response plain = send(make_request("GET", "/dashboard/login", "203.0.113.9"));
  EXPECT_EQ(plain.status, 426u);
  EXPECT_FALSE(plain.headers.first("strict-transport-security"));
  EXPECT_EQ(plain.body.size(), 149u);
}

TEST_F(Pages, ApiDocsNeedTheKeyEvenFromLoopbackWhenOneIsConfigured) {
  const Response locked = send(make_request("GET", "/api-docs", "127.0.0.1"));
  EXPECT_EQ(locked.status, 401u);
  EXPECT_EQ(locked.body, "Unauthorized");
  EXPECT_EQ(send(make_request("GET", "/api-docs", "192.168.1.44")).status, 401u);

  ApiRequest with_cookie = make_request("GET", "/api-docs", "127.0.0.1");
  with_cookie.headers.add("cookie", "zq_dashboard_key=the%20key");
  const Response page = send(std::move(with_cookie));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers.first("content-security-policy"),
            "default-src 'self'; style-src 'unsafe-inline' 'self'; script-src 'unsafe-inline' 'self'; "
            "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(api_docs_content_security_policy().size(), 148u);
  EXPECT_NE(page.body.find("Ostrel API Docs"), std::string::npos);

  ApiRequest bearer = relayed("/api-docs");
  bearer.headers.add("authorization", "Bearer the key");
  EXPECT_EQ(send(std::move(bearer)).status, 200u);

  // Without a configured key the page is open to whoever passes transport and Origin.
  state.with_write([](runtime::SharedState& s) { s.config.api_key.reset(); });
  EXPECT_EQ(send(make_request("GET", "/api-docs", "192.168.1.44")).status, 200u);
}

TEST_F(Pages, DashboardPageIsTheShellAndLoadsOnlyItsOwnAssets) {
  const Response page = send(make_request("GET", "/dashboard", "127.0.0.1"));
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, dashboard_page_html());
  for (const char* id :
       {R"(id="brandHomeBtn")", R"(id="wsStatus")", R"(id="appGallery")", R"(id="favoritesList")",
        R"(id="statusText")", R"(id="toast")", R"(<script src="/dashboard.js"></script>)"})
    EXPECT_NE(page.body.find(id), std::string::npos) << id;
  // No inline script: the page's CSP allows scripts only from its own origin and the SDK host.
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  const auto csp = page.headers.first("content-security-policy");
  ASSERT_TRUE(csp);
  EXPECT_TRUE(csp->starts_with("default-src 'self'; img-src 'self' data: "));
  EXPECT_TRUE(csp->ends_with("; base-uri 'none'; frame-ancestors 'none'"));

  const Response locked = send(relayed("/dashboard"));
  EXPECT_EQ(locked.status, 401u);
  EXPECT_NE(locked.body.find("<title>Ostrel Control Locked</title>"), std::string::npos);
  EXPECT_NE(locked.body.find("<strong>Ostrel QR code</strong>"), std::string::npos);
  EXPECT_EQ(locked.body.find("<script"), std::string::npos);
}

// The Matterport members of the host line with default settings.
constexpr const char* kMatterportDefaults =
    R"("matterport_space":"https://discover.matterport.com","matterport_viewer":"https://my.matterport.com",)";

// The script's host line with its default hosts.
constexpr std::string_view kDefaultHostsLine =
    R"(const DASHBOARD_HOSTS = {"map_satellite":"https://server.arcgisonline.com",)"
    R"("map_satellite_fallback":"https://services.arcgisonline.com","map_satellite_query":"https://mt1.google.com",)"
    R"("map_street":"https://{s}.basemaps.cartocdn.com","matterport_space":"https://discover.matterport.com",)"
    R"("matterport_viewer":"https://my.matterport.com","youtube_watch":"https://www.youtube.com"};)";

// The default host line with one host's value replaced.
std::string hosts_line_with(std::string_view key, std::string_view value) {
  std::string line(kDefaultHostsLine);
  const std::size_t at = line.find("\"" + std::string(key) + "\":\"") + key.size() + 4;
  line.replace(at, line.find('"', at) - at, value);
  return line;
}

// The assets the route table makes from these settings.
DashboardAssets assets_from(const config::Config& settings) {
  return make_dashboard_assets(settings, matterport_origins_from(settings));
}

// The script's host line as the served script carries it.
std::string hosts_line(const std::string& script) {
  const std::size_t start = script.find("\nconst DASHBOARD_HOSTS = ");
  if (start == std::string::npos) return {};
  return script.substr(start + 1, script.find('\n', start + 1) - start - 1);
}

TEST(DashboardHosts, DefaultSettingsServeThePiecesByteForByte) {
  const DashboardAssets assets = assets_from(config::Config{});
  EXPECT_EQ(assets.script, pieces_from_source("dashboard/js"));
  EXPECT_EQ(assets.styles, pieces_from_source("dashboard/css"));
  EXPECT_EQ(assets.hosts, (DashboardHosts{{"map_satellite", "https://server.arcgisonline.com"},
                                          {"map_satellite_fallback", "https://services.arcgisonline.com"},
                                          {"map_satellite_query", "https://mt1.google.com"},
                                          {"map_street", "https://{s}.basemaps.cartocdn.com"},
                                          {"matterport_space", "https://discover.matterport.com"},
                                          {"matterport_viewer", "https://my.matterport.com"},
                                          {"youtube_watch", "https://www.youtube.com"}}));
  EXPECT_EQ(hosts_line(assets.script), kDefaultHostsLine);
  // The map's images come from the tile hosts: a leading "{s}" is the sub-host wildcard.
  EXPECT_TRUE(assets.content_security_policy.starts_with(
      "default-src 'self'; img-src 'self' data: https://*.matterport.com https://*.basemaps.cartocdn.com "
      "https://server.arcgisonline.com https://services.arcgisonline.com https://mt1.google.com "
      "https://discover.matterport.com https://my.matterport.com; "))
      << assets.content_security_policy;
  EXPECT_EQ(dashboard_content_security_policy(assets.hosts), assets.content_security_policy);
}

TEST(DashboardHosts, TheWebHostSettingWritesTheLineAndABadOneKeepsTheDefault) {
  struct Case {
    std::optional<std::string> setting;
    const char* origin;
    bool warned;
  };
  const Case cases[] = {
      {"127.0.0.1:8443", "https://127.0.0.1:8443", false},
      {"  video.example.org ", "https://video.example.org", false},
      {"[::1]:9000", "https://[::1]:9000", false},
      {"   ", "https://www.youtube.com", false},  // blank: the default host
      {"evil.example; script-src *", "https://www.youtube.com", true},
      {"host.example/watch", "https://www.youtube.com", true},
      {"host.example\"};alert(1);//", "https://www.youtube.com", true},
      {"host.example:123456", "https://www.youtube.com", true},
      {"user@host.example", "https://www.youtube.com", true},
  };
  const std::string defaults = pieces_from_source("dashboard/js");
  const std::string default_line = hosts_line(defaults);
  for (const auto& c : cases) {
    ostrel::test::LogCapture captured("warn");
    config::Config settings;
    settings.youtube_web_host = c.setting;
    const DashboardAssets assets = assets_from(settings);
    const std::string line = hosts_line_with("youtube_watch", c.origin);
    EXPECT_EQ(hosts_line(assets.script), line) << *c.setting;
    // Only that line differs from the pieces.
    std::string expected = defaults;
    expected.replace(expected.find(default_line), default_line.size(), line);
    EXPECT_EQ(assets.script, expected) << *c.setting;
    EXPECT_EQ(captured.find("youtube_web_host", log::Level::Warn).size(), c.warned ? 1u : 0u) << *c.setting;
    EXPECT_EQ(assets.content_security_policy, assets_from(config::Config{}).content_security_policy)
        << *c.setting;
  }
}

// The Matterport space-page and viewer settings write their members of the line and join the
// policy's image, script, connect and frame sources; a bad one keeps its default with a WARN.
TEST(DashboardHosts, TheMatterportHostSettingsWriteTheLineAndThePolicy) {
  ostrel::test::LogCapture captured("warn");
  config::Config settings;
  settings.matterport_discover_origin = "https://127.0.0.1:9";
  settings.matterport_viewer_origin = "https://[::1]:9/";
  const DashboardAssets assets = assets_from(settings);
  std::string line = hosts_line_with("matterport_viewer", "https://[::1]:9");
  const std::string space = R"("matterport_space":"https://discover.matterport.com")";
  line.replace(line.find(space), space.size(), R"("matterport_space":"https://127.0.0.1:9")");
  EXPECT_EQ(hosts_line(assets.script), line);
  const std::string& csp = assets.content_security_policy;
  for (const char* directive :
       {"img-src 'self' data: https://*.matterport.com https://*.basemaps.cartocdn.com "
        "https://server.arcgisonline.com https://services.arcgisonline.com https://mt1.google.com "
        "https://127.0.0.1:9 "
        "https://[::1]:9;",
        "script-src 'self' https://static.matterport.com https://[::1]:9;",
        "connect-src 'self' ws: wss: https://*.matterport.com https://127.0.0.1:9 https://[::1]:9;",
        "frame-src 'self' https://*.matterport.com https://127.0.0.1:9 https://[::1]:9;"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive << "\n" << csp;
  EXPECT_EQ(captured.find("matterport", log::Level::Warn).size(), 0u);

  config::Config bad;
  bad.matterport_discover_origin = "https://x.org'; script-src *";
  const DashboardAssets kept = assets_from(bad);
  EXPECT_NE(hosts_line(kept.script).find(R"("matterport_space":"https://discover.matterport.com")"),
            std::string::npos);
  EXPECT_EQ(kept.content_security_policy, assets_from(config::Config{}).content_security_policy);
  EXPECT_EQ(captured.find("matterport_discover_origin", log::Level::Warn).size(), 1u);
}

TEST(DashboardHosts, OnlyPlainHttpOriginsPass) {
  const std::pair<const char*, bool> cases[] = {
      {"https://www.youtube.com", true},
      {"HTTP://127.0.0.1:80", true},
      {"https://*.tile.example.org", true},
      {"https://[fe80::1]", true},
      {"ftp://host", false},
      {"https://", false},
      {"https://host/", false},
      {"https://host:", false},
      {"https://a..b", false},
      {"https://host?q", false},
      {"https://ho st", false},
      {"https://[::1", false},
      {"javascript://x", false},
      {"https://x.org'; img-src *", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_dashboard_host_origin(text), ok) << text;
}

// The tile settings reach the host line and the image sources; a list shorter than the two
// fallbacks leaves the later ones out, and an unusable address keeps the default with a WARN.
TEST(DashboardHosts, TheTileSettingsWriteTheLineAndTheImageSources) {
  struct Case {
    const char* what;
    std::optional<std::string> street;
    std::optional<std::string> satellite;
    std::optional<std::vector<std::string>> fallbacks;
    std::string hosts;  // the line's members after "map_satellite":
    std::string img_src;
    const char* warned;  // the setting named by the WARN, or ""
  };
  const Case cases[] = {
      {"a loopback fake", "http://{s}.tiles.test:8123/", " http://satellite.tiles.test:8123 ",
       std::vector<std::string>{"http://satellite2.tiles.test:8123", "http://query.tiles.test:8123"},
       R"("http://satellite.tiles.test:8123","map_satellite_fallback":"http://satellite2.tiles.test:8123",)"
       R"("map_satellite_query":"http://query.tiles.test:8123","map_street":"http://{s}.tiles.test:8123")",
       "http://*.tiles.test:8123 http://satellite.tiles.test:8123 http://satellite2.tiles.test:8123 "
       "http://query.tiles.test:8123",
       ""},
      {"a sub-host inside a label, one fallback", "https://tiles-{s}.example.org", std::nullopt,
       std::vector<std::string>{"https://imagery2.example.org"},
       R"("https://server.arcgisonline.com","map_satellite_fallback":"https://imagery2.example.org",)"
       R"("map_street":"https://tiles-{s}.example.org")",
       "https://tiles-a.example.org https://tiles-b.example.org https://tiles-c.example.org "
       "https://tiles-d.example.org https://server.arcgisonline.com https://imagery2.example.org",
       ""},
      {"no fallbacks", std::nullopt, std::nullopt, std::vector<std::string>{},
       R"("https://server.arcgisonline.com","map_street":"https://{s}.basemaps.cartocdn.com")",
       "https://*.basemaps.cartocdn.com https://server.arcgisonline.com", ""},
      {"an address that would break out of the policy", "https://{s}.x.org'; img-src *", std::nullopt,
       std::nullopt,
       R"("https://server.arcgisonline.com","map_satellite_fallback":"https://services.arcgisonline.com",)"
       R"("map_satellite_query":"https://mt1.google.com","map_street":"https://{s}.basemaps.cartocdn.com")",
       "https://*.basemaps.cartocdn.com https://server.arcgisonline.com https://services.arcgisonline.com "
       "https://mt1.google.com",
       "map_tiles_street_url"},
      {"a path and a wildcard are no tile hosts", "https://*.tiles.example", "https://imagery.example/tiles",
       std::nullopt,
       R"("https://server.arcgisonline.com","map_satellite_fallback":"https://services.arcgisonline.com",)"
       R"("map_satellite_query":"https://mt1.google.com","map_street":"https://{s}.basemaps.cartocdn.com")",
       "https://*.basemaps.cartocdn.com https://server.arcgisonline.com https://services.arcgisonline.com "
       "https://mt1.google.com",
       "map_tiles_satellite_url"},
  };
  for (const auto& c : cases) {
    ostrel::test::LogCapture captured("warn");
    config::Config settings;
    settings.map_tiles_street_url = c.street;
    settings.map_tiles_satellite_url = c.satellite;
    settings.map_tiles_satellite_fallback_urls = c.fallbacks;
    const DashboardAssets assets = assets_from(settings);
    EXPECT_EQ(hosts_line(assets.script), R"(const DASHBOARD_HOSTS = {"map_satellite":)" + c.hosts + "," +
                                             kMatterportDefaults +
                                             R"("youtube_watch":"https://www.youtube.com"};)")
        << c.what;
    // The tile hosts come before the Matterport ones.
    EXPECT_NE(
        assets.content_security_policy.find("; img-src 'self' data: https://*.matterport.com " + c.img_src +
                                            " https://discover.matterport.com https://my.matterport.com; "
                                            "style-src 'self';"),
        std::string::npos)
        << c.what << ": " << assets.content_security_policy;
    if (*c.warned)
      EXPECT_FALSE(captured.find(c.warned, log::Level::Warn).empty()) << c.what;
    else
      EXPECT_TRUE(captured.find("gives no usable", log::Level::Warn).empty()) << c.what;
  }
}

TEST_F(Pages, TheServedScriptAndPolicyAreTheContextsAssets) {
  config::Config settings;
  settings.youtube_web_host = "127.0.0.1:9443";
  state.with_write([&](runtime::SharedState& s) { s.config.youtube_web_host = settings.youtube_web_host; });
  router = build_router(test::make_context(state));
  // The table made the assets when it was built: a later change of the settings is not served.
  state.with_write([](runtime::SharedState& s) { s.config.youtube_web_host = "127.0.0.1:9444"; });
  const std::string script = send(make_request("GET", "/dashboard.js", "203.0.113.9")).body;
  EXPECT_EQ(hosts_line(script), hosts_line_with("youtube_watch", "https://127.0.0.1:9443"));
  const Response page = send(make_request("GET", "/dashboard", "127.0.0.1"));
  EXPECT_EQ(page.headers.first("content-security-policy"), assets_from(settings).content_security_policy);
}

}  // namespace
}  // namespace ostrel::api
