// Which token a Sketchfab request carries and how it is written, from the sign-in record and the
// environment alone.
#include <gtest/gtest.h>

#include "sketchfab/sketchfab.h"
#include "support/env_override.h"

namespace ostrel::sketchfab {
namespace {

TEST(SketchfabTokens, TheSignInWinsOverTheUserTokenWhichWinsOverThePublicOne) {
  test::EnvOverride env;
  env.set("SKETCHFAB_API_TOKEN", std::nullopt);
  env.set("OSTREL_SKETCHFAB_PUBLIC_API_TOKEN", std::nullopt);
  env.set("SKETCHFAB_PUBLIC_API_TOKEN", std::nullopt);
  const SketchfabAuth auth = SketchfabAuth::make();
  EXPECT_FALSE(sketchfab_request_token(auth));
  EXPECT_FALSE(sketchfab_token(auth));

  env.set("SKETCHFAB_PUBLIC_API_TOKEN", " pub ");
  EXPECT_EQ(sketchfab_authorization(*sketchfab_request_token(auth)), "Token pub");
  env.set("OSTREL_SKETCHFAB_PUBLIC_API_TOKEN", "own-pub");
  EXPECT_EQ(sketchfab_request_token(auth)->access_token, "own-pub");
  EXPECT_FALSE(sketchfab_user_token(auth));

  env.set("SKETCHFAB_API_TOKEN", "  \t ");  // blank: no token
  EXPECT_FALSE(sketchfab_user_token(auth));
  env.set("SKETCHFAB_API_TOKEN", "user");
  EXPECT_EQ(sketchfab_request_token(auth)->access_token, "user");

  auth.with_write([](SketchfabAuthState& s) {
    s.token = SketchfabToken{"signed-in", "refresh", SketchfabTokenKind::OAuth};
  });
  EXPECT_EQ(sketchfab_authorization(*sketchfab_request_token(auth)), "Bearer signed-in");
  // Another record (another shared state) holds no sign-in of this one.
  EXPECT_EQ(sketchfab_user_token(SketchfabAuth::make())->access_token, "user");
}

TEST(SketchfabTokens, TheSignInSettingsAreRequiredByName) {
  test::EnvOverride env;
  env.set("SKETCHFAB_CLIENT_ID", std::nullopt);
  env.set("SKETCHFAB_CLIENT_SECRET", "secret");
  env.set("SKETCHFAB_REDIRECT_URI", "http://localhost/cb");
  EXPECT_FALSE(sketchfab_oauth_config());
  EXPECT_EQ(required_sketchfab_env("SKETCHFAB_CLIENT_ID").error().message,
            "SKETCHFAB_CLIENT_ID is not configured");
  env.set("SKETCHFAB_CLIENT_ID", " id ");
  EXPECT_TRUE(sketchfab_oauth_config());
  EXPECT_EQ(required_sketchfab_env("SKETCHFAB_CLIENT_ID").value(), "id");
}

TEST(SketchfabHosts, AddressesComeFromTheSettingsWithoutTrailingSlashes) {
  config::Config config;
  EXPECT_EQ(sketchfab_hosts(config).api_base, std::string(config::kDefaultSketchfabApiUrl));
  config.sketchfab_api_url = " http://127.0.0.1:9/v3// ";
  config.sketchfab_site_url = "  ";
  const SketchfabHosts hosts = sketchfab_hosts(config);
  EXPECT_EQ(hosts.api_base, "http://127.0.0.1:9/v3");
  EXPECT_EQ(hosts.site, std::string(config::kDefaultSketchfabSiteUrl));
}

}  // namespace
}  // namespace ostrel::sketchfab
