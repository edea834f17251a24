// Unicode case mapping of UTF-8 text.
#pragma once
#include <string>
#include <string_view>

namespace ostrel::util {

// Full Unicode lower case of UTF-8 text (root locale); text that is not UTF-8 is lower-cased in
// its ASCII letters only.
std::string unicode_lower(std::string_view text);

}  // namespace ostrel::util
