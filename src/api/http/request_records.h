// Request records read with the strict JSON reader, for read_json_body: the reader's failure
// split into malformed JSON (answered 400) and JSON of the wrong shape (answered 422).
#pragma once
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/body.h"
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

// A yaw offset in a request (an edit, an upload's metadata): any JSON number or null, taken as
// a 32-bit float. A number that does not fit a 32-bit float is refused like a value of the wrong
// type: stored, it would become infinite, be answered as null and no longer be a usable offset.
struct FiniteYawCodec {
  static std::string_view expecting() { return "f32"; }
  static bool read(json::Reader& r, std::optional<float>& out) {
    bool was_null = false;
    if (!r.read_null_if(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    double wide = 0.0;
    if (!r.read_f64(wide, expecting())) return false;
    const auto narrow = static_cast<float>(wide);
    if (!std::isfinite(narrow)) {
      return r.fail_here("invalid value: floating point `" + json::text::float_short(wide) +
                         "`, expected a finite f32");
    }
    out = narrow;
    return true;
  }
  static void write(json::Writer& w, const std::optional<float>& v) {
    json::Codec<std::optional<float>>::write(w, v);
  }
  static nlohmann::json to_value(const std::optional<float>& v) {
    return json::Codec<std::optional<float>>::to_value(v);
  }
};

}  // namespace ostrel::api
