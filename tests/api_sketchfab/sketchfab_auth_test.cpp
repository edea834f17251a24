// The Sketchfab credentials and sign-in against the loopback fake: which token a request carries,
// the status and capability documents, and the OAuth start and callback with their refusals. No
// token, secret, code or token-request body reaches a log line or an answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_sketchfab/sketchfab_fixture.h"
#include "support/log_capture.h"
#include "util/percent.h"

namespace ostrel::api {
namespace {

using test::envelope;

class SketchfabAuth : public test::SketchfabRoutes {
 protected:
  nlohmann::json status() { return nlohmann::json::parse(get(sketchfab_auth_status, "/").body); }
  nlohmann::json capabilities() { return nlohmann::json::parse(get(sketchfab_capabilities, "/").body); }
  // Starts a sign-in; the state value the authorize address carries.
  std::string start() {
    const Response r = get(start_sketchfab_auth, "/");
    EXPECT_EQ(r.status, 200u) << r.body;
    const std::string url = nlohmann::json::parse(r.body)["authorize_url"];
    return url.substr(url.find("&state=") + 7);
  }
  Response callback(const std::string& query) {
    return call(sketchfab_auth_callback, "GET", "/api/v1/sketchfab/auth/callback?" + query);
  }
  // The Authorization the Data API receives from a search now.
  std::string search_authorization() {
    const std::size_t before = fake.searches().size();
    EXPECT_EQ(search("q=chair").status, 200u);
    const auto seen = fake.searches();
    EXPECT_EQ(seen.size(), before + 1);
    return seen.back().authorization;
  }
  void configure_oauth(bool with_secret = true) {
    env.set("SKETCHFAB_CLIENT_ID", "client-1");
    if (with_secret) env.set("SKETCHFAB_CLIENT_SECRET", "very-secret");
    env.set("SKETCHFAB_REDIRECT_URI", "http://localhost:5000/api/v1/sketchfab/auth/callback");
  }
};

TEST_F(SketchfabAuth, StatusAndCapabilitiesByTheTokensThatExist) {
  EXPECT_EQ(get(sketchfab_auth_status, "/").body,
            R"({"authenticated":false,"token_source":"none","public_access_available":false,)"
            R"("oauth_configured":false,"refresh_available":false})");
  EXPECT_EQ(get(sketchfab_capabilities, "/").body,
            R"({"provider":"sketchfab","auth_available":false,"user_auth_available":false,)"
            R"("public_access_available":false,"oauth_configured":false,"downloadable_free_only":true,)"
            R"("native_import":true,"max_archive_bytes":67108864,"message":"Public search can use a Ostrel )"
            R"(public token; private models require the user's own Sketchfab token/OAuth. Public assets )"
            R"(remain limited to downloadable Creative Commons GLB archives."})");

  env.set("SKETCHFAB_PUBLIC_API_TOKEN", "pub-2");
  auto s = status();
  EXPECT_EQ(s["authenticated"], true);
  EXPECT_EQ(s["token_source"], "public");
  EXPECT_EQ(s["public_access_available"], true);
  EXPECT_EQ(s["refresh_available"], false);
  auto c = capabilities();
  EXPECT_EQ(c["auth_available"], true);
  EXPECT_EQ(c["user_auth_available"], false);
  EXPECT_EQ(search_authorization(), "Token pub-2");
  // The first public variable wins over the second.
  env.set("OSTREL_SKETCHFAB_PUBLIC_API_TOKEN", "  pub-1  ");
  EXPECT_EQ(search_authorization(), "Token pub-1");
  // A user token of blanks counts as none.
  env.set("SKETCHFAB_API_TOKEN", " \t ");
  EXPECT_EQ(status()["token_source"], "public");
  env.set("SKETCHFAB_API_TOKEN", "user-token");
  EXPECT_EQ(status()["token_source"], "user");
  EXPECT_EQ(capabilities()["user_auth_available"], true);
  EXPECT_EQ(search_authorization(), "Token user-token");
}

TEST_F(SketchfabAuth, ASignInOutranksTheEnvironmentTokenUntilItIsCleared) {
  configure_oauth();
  env.set("SKETCHFAB_API_TOKEN", "env-token");
  EXPECT_EQ(status()["oauth_configured"], true);
  fake.set_token({{"access_token", "oauth-1"}, {"refresh_token", "refresh-1"}, {"expires_in", 3600}});
  const Response done = callback("code=abc&state=" + start());
  ASSERT_EQ(done.status, 200u) << done.body;
  EXPECT_EQ(done.headers.first("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(done.body, "Sketchfab authorized. You can close this tab and return to Ostrel Dorovo Viradi.");
  EXPECT_EQ(search_authorization(), "Bearer oauth-1");
  EXPECT_EQ(status()["refresh_available"], true);

  // The form body, in its order.
  const auto tokens = fake.token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(
      tokens[0].body,
      "grant_type=authorization_code&code=abc&client_id=client-1&client_secret=very-secret&redirect_uri=" +
          util::percent_encode("http://localhost:5000/api/v1/sketchfab/auth/callback"));

  auto r = f.request("DELETE", "/api/v1/sketchfab/auth");
  const Response cleared = test::answer_of(clear_sketchfab_auth(r));
  EXPECT_EQ(cleared.status, 204u);
  EXPECT_EQ(cleared.body, "");
  EXPECT_EQ(search_authorization(), "Token env-token");
  EXPECT_EQ(status()["refresh_available"], false);

  // Without a refresh token in the answer there is none to report.
  fake.set_token({{"access_token", "oauth-2"}});
  ASSERT_EQ(callback("code=def&state=" + start()).status, 200u);
  EXPECT_EQ(status()["refresh_available"], false);
  EXPECT_EQ(search_authorization(), "Bearer oauth-2");
}

TEST_F(SketchfabAuth, CallbackStatesAreUsedOnceAndOnlyTheLatestCounts) {
  configure_oauth();
  const std::string invalid_state = envelope("INVALID_REQUEST", "invalid OAuth state");
  const std::string first = start();
  const std::string second = start();
  EXPECT_NE(first, second);
  EXPECT_EQ(callback("code=x&state=" + first).body, invalid_state);
  EXPECT_EQ(callback("code=x").body, invalid_state);
  // A valid state without a code is refused and leaves the state pending.
  const Response no_code = callback("state=" + second);
  EXPECT_EQ(no_code.status, 400u);
  EXPECT_EQ(no_code.body, envelope("INVALID_REQUEST", "missing OAuth code"));
  EXPECT_EQ(callback("code=x&state=" + second).status, 200u);
  // The same callback again finds nothing pending.
  EXPECT_EQ(callback("code=x&state=" + second).body, invalid_state);
  EXPECT_EQ(fake.token_requests().size(), 1u);
}

TEST_F(SketchfabAuth, MissingSettingsAndFailedExchanges) {
  // Nothing configured: the start names the first missing variable.
  EXPECT_EQ(get(start_sketchfab_auth, "/").body,
            envelope("INVALID_REQUEST", "SKETCHFAB_CLIENT_ID is not configured"));
  env.set("SKETCHFAB_CLIENT_ID", "id");
  EXPECT_EQ(get(start_sketchfab_auth, "/").body,
            envelope("INVALID_REQUEST", "SKETCHFAB_REDIRECT_URI is not configured"));
  // Without the secret the start goes ahead, the callback stops after its state check.
  configure_oauth(false);
  EXPECT_EQ(status()["oauth_configured"], false);
  const std::string state = start();
  const Response no_secret = callback("code=x&state=" + state);
  EXPECT_EQ(no_secret.status, 400u);
  EXPECT_EQ(no_secret.body, envelope("INVALID_REQUEST", "SKETCHFAB_CLIENT_SECRET is not configured"));
  EXPECT_EQ(callback("code=x&state=" + state).body, envelope("INVALID_REQUEST", "invalid OAuth state"));

  struct Case {
    unsigned status;
    std::string body;
    unsigned answered;
    std::string expected;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", 401,
       envelope("UNAUTHORIZED", "Sketchfab OAuth failed with HTTP 400 Bad Request")},
      {599, "{}", 401,
       envelope("UNAUTHORIZED", "Sketchfab OAuth failed with HTTP 599 <unknown status code>")},
      {200, R"({"token_type":"bearer"})", 400,
       envelope("INVALID_REQUEST", "OAuth response missing access token")},
      {200, R"({"access_token":5})", 400, envelope("INVALID_REQUEST", "OAuth response missing access token")},
      {200, R"(["access_token"])", 400, envelope("INVALID_REQUEST", "OAuth response missing access token")},
  };
  configure_oauth();
  for (const Case& c : cases) {
    fake.set_token_text(c.body, c.status);
    const Response r = callback("code=x&state=" + start());
    EXPECT_EQ(r.status, c.answered) << c.body;
    EXPECT_EQ(r.body, c.expected);
  }
  fake.set_token_text("not json", 200);
  const Response garbled = callback("code=x&state=" + start());
  EXPECT_EQ(garbled.status, 400u);
  EXPECT_TRUE(garbled.body.find("Sketchfab OAuth response invalid: ") != std::string::npos) << garbled.body;
  // No sign-in succeeded: no user token.
  EXPECT_EQ(status()["token_source"], "none");
}

TEST_F(SketchfabAuth, TheAuthorizeAddressEncodesEachValue) {
  env.set("SKETCHFAB_CLIENT_ID", "a&b c");
  env.set("SKETCHFAB_REDIRECT_URI", "http://h/cb?x=1");
  const Response r = get(start_sketchfab_auth, "/");
  ASSERT_EQ(r.status, 200u);
  const auto doc = nlohmann::json::parse(r.body);
  const std::string url = doc["authorize_url"];
  const std::string state = url.substr(url.find("&state=") + 7);
  EXPECT_EQ(url, fake.site() + "/oauth2/authorize/?response_type=code&client_id=a%26b%20c&redirect_uri=" +
                     "http%3A%2F%2Fh%2Fcb%3Fx%3D1&state=" + state);
  EXPECT_EQ(state.size(), 36u);
  EXPECT_EQ(doc["message"],
            "Open the URL and authorize Sketchfab. Tokens are kept server-side in memory for this runtime "
            "session.");
  EXPECT_EQ(r.body.find("\"authorize_url\""), 1u);
}

TEST_F(SketchfabAuth, NoSecretReachesALogLineOrAnAnswer) {
  test::LogCapture logs("trace");
  configure_oauth();
  env.set("SKETCHFAB_API_TOKEN", "env-secret-token");
  fake.set_token({{"access_token", "oauth-secret-token"}, {"refresh_token", "refresh-secret"}});
  const std::string state = start();
  std::string answers = callback("code=secret-code&state=" + state).body;
  answers += get(sketchfab_auth_status, "/").body + get(sketchfab_capabilities, "/").body;
  answers += search("q=chair").body;
  fake.set_token_text("{}", 500);
  answers += callback("code=secret-code&state=" + start()).body;
  for (const std::string secret : {"very-secret", "secret-code", "oauth-secret-token", "refresh-secret",
                                   "env-secret-token", "client_secret="}) {
    EXPECT_TRUE(logs.containing(secret).empty()) << secret;
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace ostrel::api
