// Text helpers beside util/ascii.h (ASCII trim, case folding and comparison): the Unicode
// white-space trim.
#pragma once
#include <string_view>

namespace ostrel {

// Without leading and trailing Unicode white space (UTF-8: U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 besides the ASCII ones).
std::string_view trim_unicode(std::string_view text);

}  // namespace ostrel
