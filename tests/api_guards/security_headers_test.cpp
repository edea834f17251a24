#include <gtest/gtest.h>

#include "api/http/security_headers.h"

namespace ostrel::api {
namespace {

const std::pair<const char*, const char*> always[] = {
    {"cache-control", "no-store"},
    {"x-content-type-options", "nosniff"},
    {"referrer-policy", "no-referrer"},
    {"permissions-policy", "camera=(), microphone=(), geolocation=()"},
    {"cross-origin-opener-policy", "same-origin"},
};
constexpr const char* hsts = "max-age=31536000; includeSubDomains";

TEST(SecurityHeaders, FiveWithoutHttpsSixWithIt) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https);
    Headers h{{"Content-Type", "application/json"}};
    apply_security_headers(h, https);
    EXPECT_EQ(h.size(), https ? 7u : 6u);
    for (const auto& [name, value] : always) {
      EXPECT_EQ(h.all(name), std::vector<std::string_view>{value}) << name;
    }
    EXPECT_EQ(h.first("strict-transport-security"),
              https ? std::optional<std::string_view>(hsts) : std::nullopt);
    EXPECT_EQ(h.first("content-type"), "application/json");
    // The headers arrive in their fixed order after the answer's own.
    EXPECT_EQ(h.fields()[1].first, "cache-control");
    EXPECT_EQ(h.fields()[5].first, "cross-origin-opener-policy");
  }
}

TEST(SecurityHeaders, ReplaceEarlierValuesAndAreIdempotent) {
  Headers h{{"Cache-Control", "max-age=60"}, {"cache-control", "public"}, {"X-Other", "1"}};
  apply_security_headers(h, true);
  EXPECT_EQ(h.all("cache-control"), std::vector<std::string_view>{"no-store"});
  EXPECT_EQ(h.first("x-other"), "1");
  const auto once = h.fields();
  apply_security_headers(h, true);
  EXPECT_EQ(h.fields(), once);
}

TEST(SecurityHeaders, ExistingHstsKeptWhenFlagUnset) {
  Headers h{{"Strict-Transport-Security", "max-age=5"}};
  apply_security_headers(h, false);
  EXPECT_EQ(h.all("strict-transport-security"), std::vector<std::string_view>{"max-age=5"});
}

}  // namespace
}  // namespace ostrel::api
