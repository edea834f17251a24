#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/substring_finder.h"

namespace ostrel::util {
namespace {

// The skip table against the library's find: needles of every length class (library path, table
// path, at the table's reach, past it), over texts of few letters so that near misses, repeated
// pairs, matches at both ends and slot collisions all occur; bytes above 0x7F included.
TEST(Text, SubstringFinderAgreesWithFind) {
  std::mt19937 rng(7);
  const std::string letters = "abab\xC3\xA9 \x01\xFF";
  const auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += letters[rng() % letters.size()];
    return s;
  };
  std::size_t found = 0;
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_text(rng() % 300);
    const std::size_t lengths[] = {0, 1, 2, 3, 4, 5, 8, 17, 255, 256};
    const std::size_t m = lengths[rng() % std::size(lengths)];
    // Half the needles are cut from the text, so that matches are common.
    std::string needle = random_text(m);
    if (rng() % 2 && text.size() >= m) needle = text.substr(rng() % (text.size() - m + 1), m);
    const bool expected = std::string_view(text).find(needle) != std::string_view::npos;
    found += expected;
    ASSERT_EQ(SubstringFinder(needle).found_in(text), expected)
        << "needle '" << needle << "' in '" << text << "'";
  }
  EXPECT_GT(found, 1000u);

  const SubstringFinder harbor("harbor loft");
  EXPECT_TRUE(harbor.found_in("a harbor loft"));
  EXPECT_TRUE(harbor.found_in("harbor loft"));
  EXPECT_FALSE(harbor.found_in("harbor lof"));
  EXPECT_FALSE(harbor.found_in("harbor  loft harbor-loft"));
  EXPECT_TRUE(SubstringFinder().found_in(""));
}

}  // namespace
}  // namespace ostrel::util
