#include "util/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrel {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, ReadsEveryStandardTextForm) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* f : forms) {
    auto u = Uuid::parse(f);
    ASSERT_TRUE(u.has_value()) << f << ": " << Uuid::parse_error(f);
    EXPECT_EQ(u->to_string(), kCanonical) << f;
  }
}

TEST(Uuid, RefusesMalformedTextWithAReason) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e55044", "invalid length: expected length 32 for simple format, found 8"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cz",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at "
       "36"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", nullptr},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", nullptr},
      {"67e5504410b1426f9247bb680e5fe0cg", nullptr},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", nullptr},
      {"{67e5504410b1426f9247bb680e5fe0c8}", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Uuid::parse(c.text).has_value()) << c.text;
    const std::string err = Uuid::parse_error(c.text);
    EXPECT_FALSE(err.empty()) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(err, c.error) << c.text;
    }
  }
}

TEST(Uuid, NewV4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::new_v4();
    const std::string s = u.to_string();
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    EXPECT_EQ(Uuid::parse(s), u);
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace ostrel
