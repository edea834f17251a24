// Request records read with the strict JSON reader, for read_json_body: the reader's failure
// split into malformed JSON (answered 400) and JSON of the wrong shape (answered 422).
#pragma once
#include <array>
#include <string_view>

#include "api/body.h"
#include "json/json.h"

namespace ostrel::api {

// Whether the reader's message describes malformed JSON text rather than JSON of the wrong shape.
inline bool is_json_syntax_error(std::string_view message) {
  static constexpr std::array<std::string_view, 15> syntax_prefixes = {"EOF while parsing",
                                                                       "control character",
                                                                       "expected `",
                                                                       "expected ident",
                                                                       "expected value",
                                                                       "invalid escape",
                                                                       "invalid number",
                                                                       "invalid unicode code point",
                                                                       "key must be a string",
                                                                       "lone leading surrogate",
                                                                       "number out of range",
                                                                       "recursion limit exceeded",
                                                                       "trailing characters",
                                                                       "trailing comma",
                                                                       "unexpected end of hex escape"};
  for (std::string_view prefix : syntax_prefixes) {
    if (message.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

template <class T>
[[nodiscard]] expected<T, JsonDecodeError> decode_json_record(std::string_view text) {
  auto record = json::from_str<T>(text);
  if (!record) {
    return unexpected(
        JsonDecodeError{is_json_syntax_error(record.error().message), record.error().to_string()});
  }
  return std::move(*record);
}

}  // namespace ostrel::api
