#include "util/rfc3339.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// 2024-05-01T10:20:30Z
constexpr std::int64_t kMay1 = 1714558830;

TEST(Rfc3339, WritesUtcWithTheFewestExactFractionDigits) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {kMay1, 0, "2024-05-01T10:20:30Z"},
      {kMay1, 500'000'000, "2024-05-01T10:20:30.500Z"},
      {kMay1, 123'456'000, "2024-05-01T10:20:30.123456Z"},
      {kMay1, 1, "2024-05-01T10:20:30.000000001Z"},
      {kMay1, 1'000, "2024-05-01T10:20:30.000001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    const UtcDateTime t{c.secs, c.nanos};
    EXPECT_EQ(format_rfc3339(t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, t) << c.text;
  }
}

TEST(Rfc3339, ReadsAnyOffsetAsUtc) {
  struct Case {
    const char* text;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"2024-05-01T12:20:30+02:00", kMay1, 0},
      {"2024-05-01T05:50:30-04:30", kMay1, 0},
      {"2024-05-01t10:20:30z", kMay1, 0},
      {"2024-05-01 10:20:30Z", kMay1, 0},
      {"2024-05-01T10:20:30.5Z", kMay1, 500'000'000},
      {"2024-05-01T10:20:30.1234567891Z", kMay1, 123'456'789},
      {"2024-05-02T00:20:30+14:00", kMay1, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
    EXPECT_EQ(t->unix_seconds, c.secs) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T10:20:30", "premature end of input"},
      {"2024-05-01T10:20:30.Z", "input contains invalid characters"},
      {"2024/05/01T10:20:30Z", "input contains invalid characters"},
      {"2024-05-01T10:20:30+0200", "input contains invalid characters"},
      {"2024-05-01T10:20:30Zx", "trailing input"},
      {"2024-13-01T10:20:30Z", "input is out of range"},
      {"2023-02-29T10:20:30Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:20:30+24:00", "input is out of range"},
      {"0000-01-01T00:00:00+01:00", "input is out of range"},
      {"9999-12-31T23:59:59-01:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error(), c.error) << c.text;
  }
}

TEST(Rfc3339, ConvertsToAndFromTheSystemClock) {
  using namespace std::chrono;
  const auto tp =
      system_clock::time_point(duration_cast<system_clock::duration>(seconds(kMay1) + milliseconds(250)));
  const UtcDateTime t = UtcDateTime::from_time_point(tp);
  EXPECT_EQ(t, (UtcDateTime{kMay1, 250'000'000}));
  EXPECT_EQ(t.to_time_point(), tp);
  EXPECT_EQ(t.unix_ms(), kMay1 * 1000 + 250);
  const UtcDateTime before =
      UtcDateTime::from_time_point(tp - nanoseconds(kMay1 * 1'000'000'000LL + 300'000'000));
  EXPECT_EQ(before, (UtcDateTime{-1, 950'000'000}));
  EXPECT_LT(before, t);
}

}  // namespace
}  // namespace ostrel
