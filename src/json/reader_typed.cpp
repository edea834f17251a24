// The strict reader's typed reads (null, bool, strings, integers of each width, floats), its
// containers and value skipping, and the enum and tagged-enum scans that json_impl.h builds on.
#include <cfloat>
#include <cmath>
#include <limits>

#include "json/json.h"
#include "json/nesting.h"
#include "util/ascii.h"

namespace ostrel::json {

namespace {

// A cast from f64 to f32 that rounds to nearest and gives infinity beyond the f32 range.
inline float narrow_f32(double d) {
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  const double a = std::fabs(d);
  if (a > static_cast<double>(FLT_MAX)) {
    if (a >= 0x1.ffffffp127)
      return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                             : std::numeric_limits<float>::infinity();
    return std::signbit(d) ? -FLT_MAX : FLT_MAX;
  }
  return static_cast<float>(d);
}

}  // namespace

bool Reader::invalid_type(std::string_view expected) {
  const int c = peek();
  std::string found;
  switch (c) {
    case -1:
      return fail_syntax("EOF while parsing a value", true);
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_string(s)) return false;
      found = "string " + text::debug_quoted(text::cut_value(s));
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || util::ascii_is_digit(static_cast<unsigned char>(c))) {
        Number num;
        if (!parse_number_text(num, true)) return false;
        if (num.kind == Number::Kind::U64)
          found = "integer `" + std::to_string(num.u) + "`";
        else if (num.kind == Number::Kind::I64)
          found = "integer `" + std::to_string(num.i) + "`";
        else
          found = "floating point `" + text::float_short(num.f) + "`";
        break;
      }
      return fail_syntax("expected value", true);
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::read_null(std::string_view expected) {
  const int c = peek();
  if (c == 'n') {
    ++pos_;
    return parse_ident("ull");
  }
  return invalid_type(expected);
}

bool Reader::read_null_if(bool& was_null) {
  if (peek() == 'n') {
    ++pos_;
    was_null = true;
    return parse_ident("ull");
  }
  was_null = false;
  return true;
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  const int c = peek();
  if (c == 't') {
    ++pos_;
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type(expected);
}

bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() == '"') {
    ++pos_;
    return parse_string(out);
  }
  return invalid_type(expected);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  std::string_view v;
  if (!read_string_view(v, expected)) return false;
  out.assign(v.data(), v.size());
  return true;
}

bool Reader::read_number(Number& out, std::string_view expected) {
  const int c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number_text(out, true);
  return invalid_type(expected);
}

bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      if (num.u > max)
        return fail_here("invalid value: integer `" + std::to_string(num.u) + "`, expected " +
                         std::string(expected));
      out = num.u;
      return true;
    case Number::Kind::I64:
      if (num.i < 0)
        return fail_here("invalid value: integer `" + std::to_string(num.i) + "`, expected " +
                         std::string(expected));
      out = static_cast<std::uint64_t>(num.i);
      return true;
    case Number::Kind::F64:
      break;
  }
  return fail_here("invalid type: floating point `" + text::float_short(num.f) + "`, expected " +
                   std::string(expected));
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      if (num.u > static_cast<std::uint64_t>(max))
        return fail_here("invalid value: integer `" + std::to_string(num.u) + "`, expected " +
                         std::string(expected));
      out = static_cast<std::int64_t>(num.u);
      return true;
    case Number::Kind::I64:
      if (num.i < min || num.i > max)
        return fail_here("invalid value: integer `" + std::to_string(num.i) + "`, expected " +
                         std::string(expected));
      out = num.i;
      return true;
    case Number::Kind::F64:
      break;
  }
  return fail_here("invalid type: floating point `" + text::float_short(num.f) + "`, expected " +
                   std::string(expected));
}

bool Reader::read_f64(double& out, std::string_view expected) {
  Number num;
  if (!read_number(num, expected)) return false;
  out = num.as_f64();
  return true;
}

bool Reader::read_f32(float& out, std::string_view expected) {
  Number num;
  if (!read_number(num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      out = static_cast<float>(num.u);
      break;
    case Number::Kind::I64:
      out = static_cast<float>(num.i);
      break;
    case Number::Kind::F64:
      out = narrow_f32(num.f);
      break;
  }
  return true;
}

// The depth counter starts at the nesting bound that check_nesting applies too.
static_assert(kNestingLimit == 128);

bool Reader::enter() {
  if (--depth_ == 0) return fail_syntax("recursion limit exceeded", true);
  const int level = kNestingLimit - depth_;
  first_[level / 64] |= std::uint64_t{1} << (level % 64);
  return true;
}

bool Reader::begin_container(char open, std::string_view expected) {
  if (peek() != open) return invalid_type(expected);
  if (!enter()) return false;
  ++pos_;
  return true;
}

bool Reader::begin_object(std::string_view expected) { return begin_container('{', expected); }

bool Reader::begin_array(std::string_view expected) { return begin_container('[', expected); }

bool Reader::next_separator(char close, std::string_view eof_message, std::string_view expected_message,
                            bool& ended, int& c) {
  c = peek();
  const int level = kNestingLimit - depth_;
  const std::uint64_t bit = std::uint64_t{1} << (level % 64);
  std::uint64_t& word = first_[level / 64];
  ended = c == close;
  if (ended) return true;
  if (c == ',' && !(word & bit)) {
    ++pos_;
    c = peek();
  } else if (c == -1) {
    return fail_syntax(eof_message, true);
  } else if (word & bit) {
    word &= ~bit;
  } else {
    return fail_syntax(expected_message, true);
  }
  return true;
}

bool Reader::next_key(bool& has, std::string_view& key) {
  int c = 0;
  bool ended = false;
  if (!next_separator('}', "EOF while parsing an object", "expected `,` or `}`", ended, c)) return false;
  if (ended) {
    has = false;
    return true;
  }
  if (c == '"') {
    ++pos_;
    if (!parse_string(key)) return false;
    has = true;
    return true;
  }
  if (c == '}') return fail_syntax("trailing comma", true);
  if (c == -1) return fail_syntax("EOF while parsing a value", true);
  return fail_syntax("key must be a string", true);
}

bool Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == -1) return fail_syntax("EOF while parsing an object", true);
  return fail_syntax("expected `:`", true);
}

bool Reader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    ++depth_;
    return true;
  }
  if (c == ',') return fail_syntax("trailing comma", true);
  if (c == -1) return fail_syntax("EOF while parsing an object", true);
  return fail_syntax("trailing characters", true);
}

bool Reader::next_element(bool& has) {
  int c = 0;
  bool ended = false;
  if (!next_separator(']', "EOF while parsing a list", "expected `,` or `]`", ended, c)) return false;
  if (ended) {
    has = false;
    return true;
  }
  if (c == ']') return fail_syntax("trailing comma", true);
  if (c == -1) return fail_syntax("EOF while parsing a value", true);
  has = true;
  return true;
}

bool Reader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    ++depth_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return fail_syntax("trailing comma", true);
    return fail_syntax("trailing characters", true);
  }
  if (c == -1) return fail_syntax("EOF while parsing a list", true);
  return fail_syntax("trailing characters", true);
}

void Reader::settle_object() {
  if (peek() == '}') ++pos_;
}

void Reader::settle_array() {
  if (peek() == ']') ++pos_;
}

bool Reader::finish() {
  if (peek() != -1) return fail_syntax("trailing characters", true);
  return true;
}

bool Reader::skip_value() {
  const int c = peek();
  switch (c) {
    case -1:
      return fail_syntax("EOF while parsing a value", true);
    case 'n':
      ++pos_;
      return parse_ident("ull");
    case 't':
      ++pos_;
      return parse_ident("rue");
    case 'f':
      ++pos_;
      return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string_view s;
      return parse_string(s);
    }
    case '[': {
      if (!enter()) return false;
      ++pos_;
      for (;;) {
        bool has = false;
        if (!next_element(has)) return false;
        if (!has) break;
        if (!skip_value()) return false;
      }
      return end_array();
    }
    case '{': {
      if (!enter()) return false;
      ++pos_;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!next_key(has, key)) return false;
        if (!has) break;
        if (!colon() || !skip_value()) return false;
      }
      return end_object();
    }
    default:
      if (c == '-' || util::ascii_is_digit(static_cast<unsigned char>(c))) {
        Number num;
        return parse_number_text(num, false);
      }
      return fail_syntax("expected value", true);
  }
}

// ---- Enums and tags ---------------------------------------------------------------------------

bool read_enum_name(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  const int c = r.peek();
  auto lookup = [&](std::string_view s) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) {
        index = i;
        return true;
      }
    return r.fail_here(text::unknown_variant(s, names));
  };
  if (c == '"') {
    std::string_view s;
    if (!r.read_string_view(s)) return false;
    return lookup(s);
  }
  if (c == '{') {
    // {"name": null}, the map form of a unit variant.
    if (!r.begin_object("enum")) return false;
    std::string_view s;
    if (!r.read_string_view(s, "variant identifier")) return false;
    if (!lookup(s) || !r.colon() || !r.read_null("unit")) return false;
    const int e = r.peek();
    if (e == '}') return r.end_object();
    if (e == -1) return r.fail_syntax("EOF while parsing an object", false);
    return r.fail_syntax("expected value", false);
  }
  if (c == -1) return r.fail_syntax("EOF while parsing a value", true);
  return r.fail_syntax("expected value", true);
}

namespace detail {

namespace {
bool read_identifier(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  std::string_view s;
  if (!r.read_string_view(s)) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) {
      index = i;
      return true;
    }
  return r.fail_here(text::unknown_variant(s, names));
}
}  // namespace

bool scan_tagged(Reader& r, std::string_view tag, std::string_view expecting,
                 std::span<const std::string_view> names, std::size_t& name_index, bool& array_form,
                 std::size_t& start, std::size_t& end) {
  const int c = r.peek();
  start = r.offset();
  if (c == '{') {
    array_form = false;
    if (!r.begin_object(expecting)) return false;
    bool found = false;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!r.next_key(has, key)) return false;
      if (!has) break;
      if (key == tag) {
        if (found) return error_in_object(r, text::duplicate_field(tag));
        found = true;
        if (!r.colon() || !read_identifier(r, names, name_index)) return false;
      } else {
        if (!r.colon() || !r.skip_value()) return false;
      }
    }
    if (!r.end_object()) return false;
    if (!found) {
      Error e{text::missing_field(tag), 0, 0};
      r.fix_position(e);
      return r.fail(std::move(e));
    }
  } else if (c == '[') {
    array_form = true;
    if (!r.begin_array(expecting)) return false;
    bool has = false;
    if (!r.next_element(has)) return false;
    if (!has) return error_in_array(r, text::missing_field(tag));
    if (!read_identifier(r, names, name_index)) return false;
    for (;;) {
      if (!r.next_element(has)) return false;
      if (!has) break;
      if (!r.skip_value()) return false;
    }
    if (!r.end_array()) return false;
  } else {
    return r.invalid_type(expecting);
  }
  end = r.offset();
  return true;
}

}  // namespace detail

}  // namespace ostrel::json
