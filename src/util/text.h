// Text helpers beside util/ascii.h (ASCII trim, case folding and comparison): Unicode white
// space and its trim.
#pragma once
#include <string>
#include <string_view>

namespace ostrel {

// Whether the code point is Unicode white space: the ASCII ones (tab to carriage return, space)
// and U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Without leading and trailing Unicode white space (is_unicode_space) of UTF-8 text. Bytes that
// are not UTF-8 are not white space.
std::string_view trim_unicode(std::string_view text);
// Without leading Unicode white space only.
std::string_view trim_unicode_start(std::string_view text);

// Every occurrence of `what` in `text` replaced by `with`, left to right; an empty `what` changes
// nothing.
void replace_all(std::string& text, std::string_view what, std::string_view with);

}  // namespace ostrel
