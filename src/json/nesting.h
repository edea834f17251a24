// The nesting bound of every JSON document the program reads, and the check that holds a
// document from outside to it before a library parser sees it.
#pragma once
#include <string_view>

#include "json/json.h"

namespace ostrel::json {

// Arrays and objects nest fewer than this many levels in any document the program reads: the
// reader refuses the level that reaches it, and so does check_nesting.
inline constexpr int kNestingLimit = 128;

// One pass over a JSON text from outside, before a library parser that recurses (the glTF
// loader, nlohmann's value copies and printing) sees it: fails with the reader's own error
// ("recursion limit exceeded at line L column C", at the opening bracket that reaches the limit)
// when arrays and objects nest that deep. Strings are skipped with their escapes; nothing else
// is checked, and no memory is taken whatever the depth.
[[nodiscard]] expected<void, Error> check_nesting(std::string_view text);

}  // namespace ostrel::json
