// JSON reading and writing of UUIDs (any standard text form in, lower-case hyphenated out) and
// of UTC date-times (any RFC 3339 offset in, UTC with Z out). Include where a record holds
// an ostrel::Uuid or an ostrel::UtcDateTime.
#pragma once
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace ostrel::json {

template <>
struct Codec<Uuid> {
  static std::string_view expecting() { return "a UUID string"; }
  static bool read(Reader& r, Uuid& out) {
    std::string_view text;
    if (!r.read_string_view(text, expecting())) return false;
    auto u = Uuid::parse(text);
    if (!u) return r.fail_here("UUID parsing failed: " + Uuid::parse_error(text));
    out = *u;
    return true;
  }
  static void write(Writer& w, const Uuid& v) { w.string(v.to_string()); }
  static nlohmann::json to_value(const Uuid& v) { return v.to_string(); }
};

template <>
struct Codec<UtcDateTime> {
  static std::string_view expecting() { return "an RFC 3339 formatted date and time string"; }
  static bool read(Reader& r, UtcDateTime& out) {
    std::string_view text;
    if (!r.read_string_view(text, expecting())) return false;
    auto t = parse_rfc3339(text);
    if (!t) return r.fail_here(t.error());
    out = *t;
    return true;
  }
  static void write(Writer& w, const UtcDateTime& v) { w.string(format_rfc3339(v)); }
  static nlohmann::json to_value(const UtcDateTime& v) { return format_rfc3339(v); }
};

}  // namespace ostrel::json
