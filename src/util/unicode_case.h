// Full Unicode lower case of UTF-8 text (ICU, root locale), as search texts and keys compare it.
#pragma once
#include <string>
#include <string_view>

namespace ostrel::util {

// Full Unicode lower case of UTF-8 text (root locale); text that is not UTF-8, and text over
// 1 MiB (ICU counts in 32-bit lengths), is lower-cased in its ASCII letters only.
std::string unicode_lower(std::string_view text);

}  // namespace ostrel::util
