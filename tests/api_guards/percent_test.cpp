#include <gtest/gtest.h>

#include "util/percent.h"

namespace ostrel::util {
namespace {

TEST(Percent, EncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a b+c/d?e=f&g#h%"), "a%20b%2Bc%2Fd%3Fe%3Df%26g%23h%25");
  EXPECT_EQ(percent_encode("caf\xC3\xA9"), "caf%C3%A9");
  EXPECT_EQ(percent_encode(std::string_view("\0\xFF", 2)), "%00%FF");
}

TEST(Percent, PathSegmentEncodesOnlyWhatWouldBreakTheSegment) {
  EXPECT_EQ(percent_encode_path_segment("AF1QipM-x_y.z~"), "AF1QipM-x_y.z~");
  EXPECT_EQ(percent_encode_path_segment("a+b=c:d@e!$&'()*,;"), "a+b=c:d@e!$&'()*,;");
  EXPECT_EQ(percent_encode_path_segment("a/../b?c#d%e f"), "a%2F..%2Fb%3Fc%23d%25e%20f");
  EXPECT_EQ(percent_encode_path_segment("\"<>\\^`{|}"), "%22%3C%3E%5C%5E%60%7B%7C%7D");
  EXPECT_EQ(percent_encode_path_segment("caf\xC3\xA9\n"), "caf%C3%A9%0A");
}

TEST(Percent, DecodeRoundTripsAndLeavesBadEscapes) {
  const std::string all = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
  EXPECT_EQ(percent_decode("%20%2b%2B"), " ++");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%2"), "%2");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b%2B", PlusMeans::Space), "a b+");
}

TEST(Percent, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // truncated
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

}  // namespace
}  // namespace ostrel::util
