#include <gtest/gtest.h>

#include "api/http/access.h"

namespace ostrel::api {
namespace {

constexpr const char* kKey = "s3cr3t-key/+=";
constexpr const char* kHttpsText =
    "HTTPS is required for public Ostrel dashboard/API access. Use an HTTPS reverse proxy, "
    "tunnel, or VPN; localhost and private LAN hosts remain allowed.";
constexpr const char* kUnauthorizedBody =
    R"({"error":{"code":"UNAUTHORIZED","details":null,"message":"Unauthorized"}})";

std::optional<IpAddress> ip(const char* text) { return boost::asio::ip::make_address(text); }

Request make_request(const char* peer, Headers headers) {
  Request r;
  r.method = "GET";
  r.set_target("/api/v1/status");
  r.headers = std::move(headers);
  if (peer) r.peer = Peer{boost::asio::ip::make_address(peer), 50000};
  return r;
}

AccessSettings settings_with(std::optional<std::string> key, bool private_network_pass = false) {
  AccessSettings s;
  s.api_key = std::move(key);
  s.hosts.private_network_without_key = private_network_pass;
  s.hosts.machine_names = {"projection-pc", "projection-pc.local"};
  s.hosts.public_host = "room.example.org";
  return s;
}

TEST(AccessAddresses, PrivateRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"127.0.0.1", true},
      {"127.200.1.1", true},
      {"169.254.3.4", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.20", true},
      {"::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"9.255.255.255", false},
      {"11.0.0.1", false},
      {"172.15.0.1", false},
      {"172.32.0.1", false},
      {"169.253.0.1", false},
      {"192.169.0.1", false},
      {"203.0.113.9", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"fec0::1", false},
      {"fe00::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:192.168.1.1", false},
      {"2001:db8::1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_private_address(*ip(text)), expected) << text;
  }
}

TEST(AccessAddresses, ForwardedClientAddresses) {
  const Headers h{
      {"X-Forwarded-For", " 203.0.113.9 , [2001:db8::5]:443, 10.0.0.7:8080"},
      {"Forwarded", R"(For="[2001:db8::6]:1";proto=https, for=198.51.100.1 ;by=x, FOR = 1.2.3.4)"},
      {"x-forwarded-for", "10.0.0.1"},
      {"X-Real-IP", "192.168.0.4"},
  };
  const auto got = forwarded_clients(h);
  std::vector<std::string> texts;
  for (const auto& a : got.addresses) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"203.0.113.9", "2001:db8::5", "10.0.0.7", "2001:db8::6",
                                             "198.51.100.1", "1.2.3.4", "10.0.0.1", "192.168.0.4"}));
  EXPECT_FALSE(got.unreadable);
  // A forwarding header that does not name every client as an address is relayed for someone
  // unknown: the readable addresses are still listed.
  const struct {
    const char* name;
    Headers headers;
  } unreadable[] = {
      {"byte outside text", {{"x-forwarded-for", "\xff, 198.51.100.7"}}},
      {"control byte", {{"x-forwarded-for", "203.0.113.9\x01"}}},
      {"word", {{"x-forwarded-for", "somebody"}}},
      {"unknown", {{"x-forwarded-for", "unknown, 127.0.0.1"}}},
      {"empty piece", {{"x-forwarded-for", "127.0.0.1,,127.0.0.1"}}},
      {"obfuscated", {{"forwarded", "for=_hidden"}}},
      {"forwarded unknown", {{"forwarded", "for=unknown;proto=http"}}},
      {"element without for", {{"forwarded", "for=127.0.0.1, proto=https"}}},
      {"pair without value", {{"forwarded", "for"}}},
      {"real ip word", {{"x-real-ip", "localhost"}}},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(forwarded_clients(c.headers).unreadable);
    EXPECT_FALSE(is_loopback_client(c.headers, ip("127.0.0.1")));
    EXPECT_FALSE(is_private_client(c.headers, ip("10.0.0.2")));
  }
  EXPECT_TRUE(is_loopback_client(Headers{{"x-forwarded-for", "127.0.0.1"}, {"x-real-ip", "::1"}}, ip("::1")));
}

TEST(AccessTransport, PrivateClientAndHttpsMarks) {
  struct Case {
    const char* name;
    const char* peer;
    Headers headers;
    bool private_client;
    bool https;
  };
  const Case cases[] = {
      {"lan peer", "192.168.1.20", {}, true, false},
      {"no peer", nullptr, {}, false, false},
      {"public peer", "203.0.113.9", {{"x-forwarded-proto", "https"}}, false, false},
      {"relayed public client",
       "127.0.0.1",
       {{"x-forwarded-for", "203.0.113.9"}, {"x-forwarded-proto", "https"}},
       false,
       true},
      {"relayed lan client", "127.0.0.1", {{"x-forwarded-for", "10.1.2.3"}}, true, false},
      {"word in xff", "10.0.0.2", {{"x-forwarded-for", "somebody"}}, false, false},
      {"proto list", "10.0.0.2", {{"x-forwarded-proto", "http, HTTPS "}}, true, true},
      {"forwarded proto", "10.0.0.2", {{"forwarded", "for=10.0.0.9;Proto=HTTPS"}}, true, true},
      {"ssl ON", "10.0.0.2", {{"x-forwarded-ssl", "ON"}}, true, true},
      {"ssl blank on", "10.0.0.2", {{"x-forwarded-ssl", " on"}}, true, false},
      {"ssl off", "10.0.0.2", {{"x-forwarded-ssl", "off"}}, true, false},
      {"forwarded public for", "::1", {{"forwarded", "for=\"203.0.113.7\""}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto peer = c.peer ? ip(c.peer) : std::nullopt;
    EXPECT_EQ(is_private_client(c.headers, peer), c.private_client);
    EXPECT_EQ(is_https_request(c.headers, peer), c.https);
    EXPECT_EQ(is_transport_allowed(c.headers, peer), c.private_client || c.https);
  }
}

TEST(AccessOrigin, Rules) {
  struct Case {
    const char* name;
    const char* peer;
    Headers headers;
    bool ok;
  };
  const Case cases[] = {
      {"no origin", "10.0.0.2", {{"host", "10.0.0.5:8080"}}, true},
      {"unusable origin", "10.0.0.2", {{"origin", "http://\xC3\xA9"}, {"host", "x"}}, true},
      {"null", "10.0.0.2", {{"origin", "null"}, {"host", "10.0.0.5:8080"}}, false},
      {"same host other case",
       "10.0.0.2",
       {{"origin", "HTTP://Projection-PC:8080"}, {"host", "projection-pc:8080"}},
       true},
      {"other site", "10.0.0.2", {{"origin", "http://evil.example"}, {"host", "10.0.0.5:8080"}}, false},
      {"port differs", "10.0.0.2", {{"origin", "http://10.0.0.5"}, {"host", "10.0.0.5:8080"}}, false},
      {"origin not trimmed", "10.0.0.2", {{"origin", "http://10.0.0.5 "}, {"host", "10.0.0.5"}}, false},
      {"host trimmed", "10.0.0.2", {{"origin", "http://10.0.0.5"}, {"host", " 10.0.0.5 "}}, true},
      {"https needs proxy mark",
       "10.0.0.2",
       {{"origin", "https://room.example.org"}, {"host", "room.example.org"}},
       false},
      {"https marked",
       "10.0.0.2",
       {{"origin", "https://room.example.org"},
        {"host", "10.0.0.5"},
        {"x-forwarded-host", "room.example.org, other"},
        {"x-forwarded-proto", "https"}},
       true},
      {"second forwarded host unused",
       "10.0.0.2",
       {{"origin", "http://other"}, {"host", "10.0.0.5"}, {"x-forwarded-host", "a, other"}},
       false},
      {"empty host", "10.0.0.2", {{"origin", "http://"}, {"host", ""}}, true},
      {"no host", "10.0.0.2", {{"origin", "http://a"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_origin(c.headers, ip(c.peer)), c.ok);
  }
}

TEST(AccessKey, BearerAndCookieForms) {
  struct Case {
    const char* name;
    Headers headers;
    bool ok;
  };
  const std::string enc = "s3cr3t-key%2F%2B%3D";
  const Case cases[] = {
      {"bearer", {{"authorization", std::string("Bearer ") + kKey}}, true},
      {"lower-case bearer", {{"authorization", std::string("bearer ") + kKey}}, false},
      {"trailing blank", {{"authorization", std::string("Bearer ") + kKey + " "}}, false},
      {"two blanks", {{"authorization", std::string("Bearer  ") + kKey}}, false},
      {"prefix of key", {{"authorization", "Bearer s3cr3t"}}, false},
      {"key plus more", {{"authorization", std::string("Bearer ") + kKey + "x"}}, false},
      {"bearer only", {{"authorization", "Bearer "}}, false},
      {"cookie after other pair", {{"cookie", "theme=dark; zq_dashboard_key=" + enc}}, true},
      {"cookie raw", {{"cookie", std::string("zq_dashboard_key=") + kKey}}, true},
      {"blank before =", {{"cookie", "zq_dashboard_key =" + enc}}, false},
      {"name case", {{"cookie", "ZQ_dashboard_key=" + enc}}, false},
      {"first wins", {{"cookie", "zq_dashboard_key=wrong; zq_dashboard_key=" + enc}}, false},
      {"bad utf8 skipped", {{"cookie", "zq_dashboard_key=%FF; zq_dashboard_key=" + enc}}, true},
      {"wrong cookie, right bearer",
       {{"cookie", "zq_dashboard_key=wrong"}, {"authorization", std::string("Bearer ") + kKey}},
       true},
      {"empty cookie", {{"cookie", ""}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_api_key(c.headers, kKey), c.ok);
  }
  // %20 decodes to a blank.
  EXPECT_TRUE(check_api_key(Headers{{"cookie", "zq_dashboard_key=a%20b"}}, "a b"));
  // An empty stored key never matches, not even an empty credential.
  EXPECT_FALSE(check_api_key(Headers{{"authorization", "Bearer "}}, ""));
  EXPECT_FALSE(check_api_key(Headers{{"cookie", "zq_dashboard_key="}}, ""));
}

TEST(AccessKey, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("", ""));
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_FALSE(
      constant_time_equals(std::string_view("ab\0", 3), "ab"));  // missing byte is not a match for zero
}

TEST(AccessHosts, AllowList) {
  HostAllowList allow{{"projection-pc", "projection-pc.local"}, "room.example.org"};
  const std::pair<std::optional<const char*>, bool> cases[] = {
      {std::nullopt, true},
      {"10.0.0.5:8080", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"::1", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"Projection-PC:8080", true},
      {"projection-pc.local.", true},
      {"room.example.org", true},
      {"ROOM.example.org:443", true},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"", false},
      {"[not-ip]:80", false},
      {"[::1", false},
      {"10.0.0.5.evil.example", false},
  };
  for (const auto& [host, ok] : cases) {
    Headers h;
    if (host) h.add("Host", *host);
    EXPECT_EQ(is_allowed_host(h, allow), ok) << host.value_or("(none)");
  }
  EXPECT_EQ(url_host("https://Room.Example.org:8443/dashboard?x=1"), "room.example.org");
  EXPECT_EQ(url_host("http://user@[2001:db8::1]:80/"), "2001:db8::1");
  EXPECT_EQ(url_host("ftp://room.example.org"), std::nullopt);
  EXPECT_EQ(url_host("room.example.org"), std::nullopt);
}

// The whole access guard with injected peer and headers.
TEST(AccessGuard, Decisions) {
  struct Case {
    const char* name;
    const char* peer;
    Headers headers;
    std::optional<std::string> key;
    unsigned status;  // 0: let through
    bool https;
  };
  const std::string bearer = std::string("Bearer ") + kKey;
  const Headers relayed_https{
      {"host", "room.example.org"}, {"x-forwarded-for", "203.0.113.9"}, {"x-forwarded-proto", "https"}};
  Headers relayed_with_key = relayed_https;
  relayed_with_key.add("authorization", bearer);
  Headers relayed_with_cookie = relayed_https;
  relayed_with_cookie.add("cookie", std::string("zq_dashboard_key=") + kKey);
  const Case cases[] = {
      // Only this machine passes without the key; a private-network peer presents it.
      {"lan peer, nothing else", "192.168.1.20", {}, kKey, 401, false},
      {"lan peer with bearer", "192.168.1.20", {{"authorization", bearer}}, kKey, 0, false},
      {"lan peer with cookie",
       "10.0.0.3",
       {{"cookie", std::string("zq_dashboard_key=") + kKey}},
       kKey,
       0,
       false},
      {"link-local peer", "fe80::5", {}, kKey, 401, false},
      {"unique-local peer", "fd00::5", {}, kKey, 401, false},
      {"loopback peer", "127.0.0.1", {}, kKey, 0, false},
      {"other loopback address", "127.0.0.2", {{"host", "localhost:8080"}}, kKey, 0, false},
      {"loopback proxy relaying a lan client",
       "127.0.0.1",
       {{"x-forwarded-for", "10.1.2.3"}},
       kKey,
       401,
       false},
      {"loopback proxy relaying a loopback client",
       "127.0.0.1",
       {{"forwarded", "for=\"[::1]\""}},
       kKey,
       0,
       false},
      {"loopback, rebound host", "127.0.0.1", {{"host", "evil.example:8080"}}, kKey, 401, false},
      {"lan peer, foreign origin",
       "192.168.1.20",
       {{"origin", "http://evil.example"}, {"host", "192.168.1.5:8080"}},
       kKey,
       403,
       false},
      {"lan peer, null origin", "192.168.1.20", {{"origin", "null"}}, kKey, 403, false},
      {"lan peer, own origin other case",
       "192.168.1.20",
       {{"origin", "HTTP://192.168.1.5:8080"}, {"host", "192.168.1.5:8080"}, {"authorization", bearer}},
       kKey,
       0,
       false},
      {"public peer", "203.0.113.9", {}, kKey, 426, false},
      {"public peer with key and https marks",
       "203.0.113.9",
       {{"authorization", bearer}, {"x-forwarded-proto", "https"}},
       kKey,
       426,
       false},
      {"relayed https without key", "127.0.0.1", relayed_https, kKey, 401, true},
      {"relayed https with bearer", "127.0.0.1", relayed_with_key, kKey, 0, true},
      {"relayed https with cookie", "127.0.0.1", relayed_with_cookie, kKey, 0, true},
      {"relayed http",
       "127.0.0.1",
       {{"x-forwarded-for", "203.0.113.9"}, {"x-forwarded-proto", "http"}},
       kKey,
       426,
       false},
      {"lan peer, x-forwarded-ssl ON", "10.0.0.3", {{"x-forwarded-ssl", "ON"}}, kKey, 401, true},
      {"loopback, x-forwarded-ssl ON", "127.0.0.1", {{"x-forwarded-ssl", "ON"}}, kKey, 0, true},
      // A forwarding header naming someone that is not an address: relayed for someone unknown,
      // over plain HTTP.
      {"lan peer, xff word", "10.0.0.3", {{"x-forwarded-for", "proxy"}}, kKey, 426, false},
      {"loopback, xff word", "127.0.0.1", {{"x-forwarded-for", "proxy"}}, kKey, 426, false},
      {"ipv6 loopback peer", "::1", {{"host", "[::1]:8080"}}, kKey, 0, false},
      // The Host allow-list: a page reached through a rebound name gets no free pass.
      {"rebound host, no key",
       "192.168.1.20",
       {{"host", "evil.example:8080"}, {"origin", "http://evil.example:8080"}},
       kKey,
       401,
       false},
      {"rebound host with key",
       "192.168.1.20",
       {{"host", "evil.example:8080"}, {"authorization", bearer}},
       kKey,
       0,
       false},
      {"machine name host", "127.0.0.1", {{"host", "projection-pc.local:8080"}}, kKey, 0, false},
      // No stored key: still nobody from outside the private network without credentials.
      {"no key, relayed https", "127.0.0.1", relayed_https, std::nullopt, 401, true},
      {"no key, relayed https with bearer", "127.0.0.1", relayed_with_key, std::nullopt, 401, true},
      {"no key, public peer", "203.0.113.9", {}, std::nullopt, 426, false},
      {"no key, foreign origin",
       "192.168.1.20",
       {{"origin", "http://evil.example"}},
       std::nullopt,
       403,
       false},
      {"no key, lan peer", "192.168.1.20", {}, std::nullopt, 401, false},
      {"no key, loopback peer", "::1", {}, std::nullopt, 0, false},
      {"empty key, relayed, empty bearer", "127.0.0.1",
       [&] {
         Headers h = relayed_https;
         h.add("authorization", "Bearer ");
         return h;
       }(),
       std::string(), 401, true},
      {"no peer", nullptr, {}, kKey, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessDecision d = access_guard(make_request(c.peer, c.headers), settings_with(c.key));
    EXPECT_EQ(d.rejection ? d.rejection->status : 0u, c.status);
    if (c.status != 500) {
      EXPECT_EQ(d.https, c.https);
    }
    if (!d.rejection) continue;
    const Response& r = *d.rejection;
    if (c.status == 500) continue;
    // Every refusal carries the security headers; HSTS only on an HTTPS-marked 401.
    EXPECT_EQ(r.headers.first("cache-control"), "no-store");
    EXPECT_EQ(r.headers.contains("strict-transport-security"), c.status == 401 && c.https);
    if (c.status == 426) {
      EXPECT_EQ(r.body, kHttpsText);
      EXPECT_EQ(r.body.size(), 149u);
      EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8");
    } else if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden origin");
      EXPECT_EQ(r.headers.first("content-type"), "text/plain; charset=utf-8");
    } else if (c.status == 401) {
      EXPECT_EQ(r.body, kUnauthorizedBody);
      EXPECT_EQ(r.headers.first("content-type"), "application/json");
      EXPECT_EQ(r.headers.size(), c.https ? 7u : 6u);
    }
  }
}

// The setting allow_private_network_without_key brings back the private-network pass, still
// behind the Host allow-list; public callers are unchanged.
TEST(AccessGuard, PrivateNetworkPassSetting) {
  const struct {
    const char* name;
    const char* peer;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"lan peer", "192.168.1.20", {}, 0},
      {"link-local peer", "169.254.3.4", {{"host", "169.254.0.1:8080"}}, 0},
      {"unique-local peer", "fd12::9", {}, 0},
      {"lan peer, rebound host", "192.168.1.20", {{"host", "evil.example"}}, 401},
      {"public peer", "203.0.113.9", {}, 426},
      {"relayed public client",
       "127.0.0.1",
       {{"x-forwarded-for", "203.0.113.9"}, {"x-forwarded-proto", "https"}},
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AccessDecision d = access_guard(make_request(c.peer, c.headers), settings_with(kKey, true));
    EXPECT_EQ(d.rejection ? d.rejection->status : 0u, c.status);
  }
  EXPECT_TRUE(is_authorized_caller(make_request("10.0.0.3", {}), settings_with(kKey, true)));
  EXPECT_FALSE(is_authorized_caller(make_request("10.0.0.3", {}), settings_with(kKey, false)));
}

TEST(AccessGuard, GuardedAddsHeadersToPassedAnswer) {
  const Request lan = make_request("127.0.0.1", {{"x-forwarded-proto", "https"}});
  int calls = 0;
  Response r = guarded(lan, settings_with(kKey), [&] {
    ++calls;
    Response ok = Response::json(200, "{}");
    ok.headers.add("cache-control", "max-age=60");
    return ok;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.all("cache-control"), std::vector<std::string_view>{"no-store"});
  EXPECT_EQ(r.headers.first("strict-transport-security"), "max-age=31536000; includeSubDomains");

  const Request pub = make_request("203.0.113.9", {});
  r = guarded(pub, settings_with(kKey), [&] {
    ++calls;
    return Response{};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.status, 426u);
}

TEST(AccessGuard, AuthorizedCallerForOtherHandlers) {
  const std::string bearer = std::string("Bearer ") + kKey;
  EXPECT_TRUE(is_authorized_caller(make_request("127.0.0.1", {}), settings_with(kKey)));
  EXPECT_FALSE(is_authorized_caller(make_request("192.168.1.20", {}), settings_with(kKey)));
  EXPECT_TRUE(
      is_authorized_caller(make_request("192.168.1.20", {{"authorization", bearer}}), settings_with(kKey)));
  EXPECT_TRUE(
      is_authorized_caller(make_request("203.0.113.9", {{"authorization", bearer}}), settings_with(kKey)));
  EXPECT_FALSE(is_authorized_caller(make_request("203.0.113.9", {}), settings_with(kKey)));
  EXPECT_FALSE(
      is_authorized_caller(make_request("127.0.0.1", {{"host", "evil.example"}}), settings_with(kKey)));
  EXPECT_FALSE(is_authorized_caller(make_request("203.0.113.9", {{"authorization", bearer}}),
                                    settings_with(std::nullopt)));
  EXPECT_FALSE(is_authorized_caller(make_request(nullptr, {}), settings_with(std::nullopt)));
}

TEST(ShutdownGuard, FixedAnswerOnlyWhileShuttingDown) {
  EXPECT_EQ(shutdown_guard(false), std::nullopt);
  const auto r = shutdown_guard(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->body,
            R"({"error":{"code":"SHUTTING_DOWN","details":null,"message":"Runtime is shutting down"}})");
  EXPECT_EQ(r->headers.first("content-type"), "application/json");
  EXPECT_FALSE(r->headers.contains("cache-control"));

  // Behind the access guard: a request it lets through gets the 503 with the security
  // headers; one it refuses gets the guard's own answer.
  const auto through =
      guarded(make_request("127.0.0.1", {}), settings_with(kKey), [] { return *shutdown_guard(true); });
  EXPECT_EQ(through.status, 503u);
  EXPECT_EQ(through.headers.first("x-content-type-options"), "nosniff");
  const auto refused =
      guarded(make_request("203.0.113.9", {}), settings_with(kKey), [] { return *shutdown_guard(true); });
  EXPECT_EQ(refused.status, 426u);
}

TEST(AccessLogging, TargetWithoutQuery) {
  EXPECT_EQ(loggable_target("/api/v1/logs?lines=5&token=abc"), "/api/v1/logs");
  EXPECT_EQ(loggable_target("/dashboard#api_key=x"), "/dashboard");
  EXPECT_EQ(loggable_target("/api/v1/status"), "/api/v1/status");
}

}  // namespace
}  // namespace ostrel::api
