// Percent-encoding for values put into addresses, queries and cookies, and the matching
// decoding; decoded text is checked with is_valid_utf8 (util/utf8.h, included here).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"
#include "util/utf8.h"

namespace ostrel::util {

// Keeps the RFC 3986 unreserved bytes (A-Z a-z 0-9 - . _ ~); every other byte becomes "%"
// and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// Encodes only what cannot stand as it is inside one path segment: "/", "?", "#", "%", blanks,
// control bytes, non-ASCII bytes and the other characters outside RFC 3986's segment set.
// Unreserved characters, the sub-delimiters (! $ & ' ( ) * + , ; =), ":" and "@" pass unchanged.
std::string percent_encode_path_segment(std::string_view text);

enum class PlusMeans { Plus, Space };

// Decodes "%XX" escapes (either letter case). A "%" not followed by two hexadecimal digits is
// kept as it is. With PlusMeans::Space, "+" becomes a blank (form and query encoding).
// The result may be any bytes; check is_valid_utf8 where text is needed.
std::string percent_decode(std::string_view text, PlusMeans plus = PlusMeans::Plus);

// The key=value pairs of a query string in order, both sides decoded as form values ("+" a
// blank); empty pieces are skipped and a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query);

// A query value read as an unsigned 64-bit integer, with the query reader's error texts
// ("cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type").
[[nodiscard]] expected<std::uint64_t, std::string> parse_query_unsigned(std::string_view value);

}  // namespace ostrel::util
