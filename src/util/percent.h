// Percent-encoding for values put into addresses, queries and cookies, and the matching
// decoding, plus a UTF-8 validity test for decoded text.
#pragma once
#include <string>
#include <string_view>

namespace ostrel::util {

// Keeps the RFC 3986 unreserved bytes (A-Z a-z 0-9 - . _ ~); every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

enum class PlusMeans { Plus, Space };

// Decodes "%XX" escapes (either letter case). A "%" not followed by two hexadecimal digits is
// kept as it is. With PlusMeans::Space, "+" becomes a blank (form and query encoding).
// The result may be any bytes; check is_valid_utf8 where text is needed.
std::string percent_decode(std::string_view text, PlusMeans plus = PlusMeans::Plus);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace ostrel::util
