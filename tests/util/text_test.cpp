#include <gtest/gtest.h>

#include "util/text.h"

namespace ostrel {
namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, unicode;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\fa b\t ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},        // no-break space, ideographic space
      {"\xE2\x80\x8A y \xE2\x80\xA9", "y"},  // hair space, paragraph separator
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},      // zero-width space is no white space
      {"\xC3\xA9", "\xC3\xA9"},              // a letter that ends in a continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.unicode);
  }
}

}  // namespace
}  // namespace ostrel
