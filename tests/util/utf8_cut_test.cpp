// Cutting text to a byte budget without splitting a character.
#include <gtest/gtest.h>

#include <string>

#include "util/utf8.h"

namespace ostrel::util {
namespace {

TEST(Utf8Cut, ACutInsideACharacterMovesBackToItsStart) {
  const std::string euro = "ab\xE2\x82\xAC";  // "ab€": the euro sign is three bytes
  const std::string emoji =
      "a\xF0\x9F\x98\x80"
      "b";  // a four-byte character between ASCII
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string cut;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},                // shorter than the budget: whole
      {"abc", 3, "abc"},                // exactly the budget
      {"abc", 2, "ab"},                 // ASCII: any byte is a boundary
      {euro, 5, euro},                  // the whole character fits
      {euro, 4, "ab"},                  // one byte of it cut off: back to its start
      {euro, 3, "ab"},                  // two bytes cut off
      {euro, 2, "ab"},                  // the cut falls on its start
      {emoji, 4, "a"},                  // three bytes back, the most a sequence continues
      {emoji, 5, "a\xF0\x9F\x98\x80"},  // after it
      {"\xE2\x82\xAC", 1, ""},          // nothing fits
      {"", 0, ""},
      {std::string(5, '\x80'), 4, "\x80"},  // stray continuation bytes: at most three back
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf8(c.text, c.max_bytes), c.cut) << c.text << " " << c.max_bytes;
}

}  // namespace
}  // namespace ostrel::util
