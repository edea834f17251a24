#include "util/text.h"

#include <cmath>
#include <cstddef>

namespace ostrel {
namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the Unicode white-space character at the start of `s` (0 when there is none).
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (is_ascii_space(s[0])) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The length of the Unicode white-space character at the end of `s` (0 when there is none).
std::size_t trailing_space_length(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (std::size_t n : {std::size_t{2}, std::size_t{3}})
    if (s.size() >= n && leading_space_length(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (const std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace ostrel
