// The one JSON string escaper, shared by the record writer and the log's JSON lines.
#pragma once
#include <string>
#include <string_view>

namespace ostrel::util {

// Appends `text` as the body of a JSON string (without the quotation marks): quotation mark,
// backslash and control characters escaped (\b \f \n \r \t, the rest as \u00XX), every byte that
// starts no valid UTF-8 sequence replaced by U+FFFD, so that the result is always valid JSON.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace ostrel::util
