// Which test resolve entries outside clients take: only names pinned to loopback literals.
#include <gtest/gtest.h>

#include "util/http_client.h"

namespace ostrel::util {
namespace {

TEST(ResolveOverrides, OnlyLoopbackLiteralsAreKept) {
  struct Case {
    const char* entry;
    bool kept;
  };
  const Case cases[] = {
      {"cdn.test:443:127.0.0.1", true},
      {"+cdn.test:8443:127.5.6.7", true},
      {"cdn.test:443:[::1]", true},
      {"cdn.test:443:::1", true},
      {"cdn.test:443:127.0.0.1,[::1]", true},
      {"cdn.test:443:127.0.0.1,192.0.2.1", false},  // one address elsewhere is enough to drop it
      {"cdn.test:443:10.0.0.5", false},
      {"cdn.test:443:localhost", false},  // a name, not a literal
      {"cdn.test:443:0.0.0.0", false},
      {"cdn.test", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dropped;
    const auto kept = loopback_resolve_overrides({c.entry}, &dropped);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.entry;
    EXPECT_EQ(dropped.size(), c.kept ? 0u : 1u) << c.entry;
  }
  const auto options = with_test_network({}, "/tmp/ca.pem", {"a.test:1:127.0.0.1", "b.test:1:192.0.2.1"});
  EXPECT_EQ(options.ca_file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(options.resolve_overrides, std::vector<std::string>{"a.test:1:127.0.0.1"});
}

}  // namespace
}  // namespace ostrel::util
