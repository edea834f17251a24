// The strict streaming JSON reader, the two writers and the generic value reader.
#include "json/json.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ostrel::json {

// ---- Error texts ------------------------------------------------------------------------------

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal exponent of the first
// digit (v = 0.d1d2d3... * 10^(exp10 + 1)).
void shortest_digits(double v, std::string& digits, int& exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  digits.clear();
  for (char c : mant)
    if (c != '.') digits += c;
  exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

namespace text {

namespace {
// The texts both forms write alike: NaN, the infinities and the zeros.
std::optional<std::string> fixed_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  return std::nullopt;
}
}  // namespace

std::string float_short(double v) {
  if (auto fixed = fixed_float_text(v)) return *fixed;
  std::string out = std::signbit(v) ? "-" : "";
  std::string d;
  int sci = 0;
  shortest_digits(v, d, sci);
  const int length = static_cast<int>(d.size());
  const int kk = sci + 1;     // position of the decimal point relative to the digits
  const int k = kk - length;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else if (length == 1) {
    out += d;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += d[0];
    out += '.';
    out += d.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string float_display(double v) {
  if (auto fixed = fixed_float_text(v)) return *fixed;
  std::string out = std::signbit(v) ? "-" : "";
  std::string d;
  int sci = 0;
  shortest_digits(v, d, sci);
  const int length = static_cast<int>(d.size());
  const int kk = sci + 1;
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else if (kk >= length) {
    out += d;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

std::string cut_value(std::string_view s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Count lead bytes only: continuation bytes (10xxxxxx) belong to the character before.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == max_quoted_value_chars) return std::string(s.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(s);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
      continue;
    }
    // C1 controls (U+0080..U+009F, encoded C2 80..C2 9F) are escaped as well.
    if (c == 0xC2 && i + 1 < s.size()) {
      const unsigned char c2 = static_cast<unsigned char>(s[i + 1]);
      if (c2 >= 0x80 && c2 <= 0x9f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", c2);
        out += buf;
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else if (!names.empty()) {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

std::string unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown field `" + cut_value(field) + "`, there are no fields";
  return "unknown field `" + cut_value(field) + "`, expected " + one_of(expected);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) return "unknown variant `" + cut_value(variant) + "`, there are no variants";
  return "unknown variant `" + cut_value(variant) + "`, expected " + one_of(expected);
}

}  // namespace text

// ---- Reader -----------------------------------------------------------------------------------

namespace {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at p (0 when invalid): no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline std::size_t utf8_len(const unsigned char* p, std::size_t avail) {
  const unsigned char c0 = p[0];
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (c0 < 0xC2) return 0;
  if (c0 < 0xE0) return (avail >= 2 && cont(p[1])) ? 2 : 0;
  if (c0 < 0xF0) {
    if (avail < 3 || !cont(p[2])) return 0;
    const unsigned char c1 = p[1];
    if (c0 == 0xE0 ? (c1 < 0xA0 || c1 > 0xBF) : c0 == 0xED ? (c1 < 0x80 || c1 > 0x9F) : !cont(c1)) return 0;
    return 3;
  }
  if (c0 < 0xF5) {
    if (avail < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    const unsigned char c1 = p[1];
    if (c0 == 0xF0 ? (c1 < 0x90 || c1 > 0xBF) : c0 == 0xF4 ? (c1 < 0x80 || c1 > 0x8F) : !cont(c1)) return 0;
    return 4;
  }
  return 0;
}

inline void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

inline int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string compact_text(std::string_view pretty) {
  std::string out;
  out.reserve(pretty.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : pretty) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_len(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

double Reader::Number::as_f64() const {
  switch (kind) {
    case Kind::U64:
      return static_cast<double>(u);
    case Kind::I64:
      return static_cast<double>(i);
    case Kind::F64:
      return f;
  }
  return f;
}

Reader::Reader(std::string_view text) : text_(text) {}

void Reader::line_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& column) {
  if (offset > text.size()) offset = text.size();
  std::size_t lines = 0, start = 0;
  const char* base = text.data();
  const char* p = base;
  const char* end = base + offset;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
    start = static_cast<std::size_t>(p - base);
  }
  line = lines + 1;
  column = offset - start;
}

Error Reader::make_error(std::string message, std::size_t offset) const {
  Error e{std::move(message), 0, 0};
  if (positions_) line_column(text_, offset, e.line, e.column);
  return e;
}

bool Reader::fail(Error e) {
  error_ = std::move(e);
  return false;
}

bool Reader::fail_here(std::string message) { return fail(make_error(std::move(message), pos_)); }

bool Reader::fail_syntax(std::string_view message, bool at_next_byte) {
  const std::size_t off = at_next_byte ? std::min(text_.size(), pos_ + 1) : pos_;
  return fail(make_error(std::string(message), off));
}

void Reader::fix_position(Error& e) const {
  if (!e.has_position() && positions_) line_column(text_, pos_, e.line, e.column);
}

int Reader::peek() {
  const std::size_t n = text_.size();
  while (pos_ < n && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  return pos_ < n ? static_cast<unsigned char>(text_[pos_]) : -1;
}

Reader::Next Reader::next() {
  switch (peek()) {
    case -1:
      return Next::End;
    case 'n':
      return Next::Null;
    case 't':
    case 'f':
      return Next::Bool;
    case '"':
      return Next::String;
    case '[':
      return Next::Array;
    case '{':
      return Next::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Next::Number;
    default:
      return Next::Invalid;
  }
}

bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a value", false);
    const char c = text_[pos_++];
    if (c != expected) return fail_syntax("expected ident", false);
  }
  return true;
}

bool Reader::parse_hex4(unsigned& out) {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail_syntax("EOF while parsing a string", false);
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_val(static_cast<unsigned char>(text_[pos_]));
    ++pos_;
    if (h < 0) return fail_syntax("invalid escape", false);
    v = (v << 4) | static_cast<unsigned>(h);
  }
  out = v;
  return true;
}

bool Reader::parse_unicode_escape(std::string& buf) {
  unsigned n = 0;
  if (!parse_hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_syntax("lone leading surrogate in hex escape", false);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(buf, n);
    return true;
  }
  // A leading surrogate: the trailing one must follow as another escape.
  if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string", false);
  if (text_[pos_] != '\\') {
    ++pos_;
    return fail_syntax("unexpected end of hex escape", false);
  }
  ++pos_;
  if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string", false);
  if (text_[pos_] != 'u') {
    ++pos_;
    return fail_syntax("unexpected end of hex escape", false);
  }
  ++pos_;
  unsigned n2 = 0;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_syntax("lone leading surrogate in hex escape", false);
  push_utf8(buf, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::parse_escape(std::string& buf) {
  if (pos_ >= text_.size()) return fail_syntax("EOF while parsing a string", false);
  const char c = text_[pos_++];
  switch (c) {
    case '"':
      buf += '"';
      return true;
    case '\\':
      buf += '\\';
      return true;
    case '/':
      buf += '/';
      return true;
    case 'b':
      buf += '\b';
      return true;
    case 'f':
      buf += '\f';
      return true;
    case 'n':
      buf += '\n';
      return true;
    case 'r':
      buf += '\r';
      return true;
    case 't':
      buf += '\t';
      return true;
    case 'u':
      return parse_unicode_escape(buf);
    default:
      return fail_syntax("invalid escape", false);
  }
}

// At the first byte after the opening quote.
bool Reader::parse_string(std::string_view& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  std::size_t seg = i;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    while (i < n) {
      const unsigned char c = p[i];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    if (i >= n) {
      pos_ = n;
      return fail_syntax("EOF while parsing a string", false);
    }
    const unsigned char c = p[i];
    if (c == '"') {
      pos_ = i + 1;
      if (bad_utf8) return fail_syntax("invalid unicode code point", false);
      if (copied) {
        scratch_.append(text_.data() + seg, i - seg);
        out = scratch_;
      } else {
        out = text_.substr(seg, i - seg);
      }
      return true;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_len(p + i, n - i);
      if (len == 0) {
        bad_utf8 = true;
        ++i;
      } else {
        i += len;
      }
      continue;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(text_.data() + seg, i - seg);
      pos_ = i + 1;
      if (!parse_escape(scratch_)) return false;
      i = seg = pos_;
      continue;
    }
    // A control character.
    pos_ = i + 1;
    return fail_syntax("control character (\\u0000-\\u001F) found while parsing a string", false);
  }
}

// At '-' or a digit.
bool Reader::parse_number_text(Number& out, bool convert) {
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return fail_syntax("EOF while parsing a value", false);
  const unsigned char c0 = static_cast<unsigned char>(text_[pos_++]);
  std::uint64_t sig = 0;
  bool is_float = false;
  bool sig_zero = true;  // every digit so far is 0
  if (c0 == '0') {
    if (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_])))
      return fail_syntax("invalid number", true);
  } else if (c0 >= '1' && c0 <= '9') {
    sig = c0 - '0';
    sig_zero = false;
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      const std::uint64_t d = static_cast<unsigned char>(text_[pos_]) - '0';
      if (!is_float) {
        if (sig > (UINT64_MAX - d) / 10)
          is_float = true;  // beyond 64 bits: read as a float
        else
          sig = sig * 10 + d;
      }
      ++pos_;
    }
  } else {
    return fail_syntax("invalid number", false);
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      if (text_[pos_] != '0') sig_zero = false;
      ++pos_;
    }
    if (pos_ == digits) {
      if (pos_ < n) return fail_syntax("invalid number", true);
      return fail_syntax("EOF while parsing a value", true);
    }
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      ++pos_;
    }
    if (pos_ >= n) return fail_syntax("EOF while parsing a value", false);
    const unsigned char e0 = static_cast<unsigned char>(text_[pos_++]);
    if (!is_digit(e0)) return fail_syntax("invalid number", false);
    std::int64_t exp = e0 - '0';
    while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) {
      const int d = static_cast<unsigned char>(text_[pos_]) - '0';
      ++pos_;
      if (exp > (INT32_MAX - d) / 10) {
        // An exponent beyond 32 bits: infinity is refused, anything towards zero is zero.
        if (!sig_zero && positive_exp && convert) return fail_syntax("number out of range", false);
        while (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        out.kind = Number::Kind::F64;
        out.f = negative ? -0.0 : 0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
    is_float = true;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = sig;
    } else if (sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      out.i = sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(sig);
    } else {
      out.kind = Number::Kind::F64;
      out.f = -static_cast<double>(sig);
    }
    return true;
  }
  out.kind = Number::Kind::F64;
  if (!convert) {
    out.f = 0;
    return true;
  }
  double v = 0;
  const auto res = std::from_chars(text_.data() + start, text_.data() + pos_, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large or too small for f64: tell which from the magnitude of the first digit.
    std::string_view s = text_.substr(start, pos_ - start);
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    const auto epos = s.find_first_of("eE");
    std::string_view mant = s.substr(0, epos);
    long long e10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = s.substr(epos + 1);
      bool eneg = false;
      if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
        eneg = es[0] == '-';
        es.remove_prefix(1);
      }
      for (char ch : es) e10 = std::min<long long>(e10 * 10 + (ch - '0'), 1000000000LL);
      if (eneg) e10 = -e10;
    }
    const auto dot = mant.find('.');
    const std::string_view ip = mant.substr(0, dot);
    long long mag = 0;
    const auto nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      mag = static_cast<long long>(ip.size() - nz);
    } else if (dot != std::string_view::npos) {
      const std::string_view fp = mant.substr(dot + 1);
      const auto fnz = fp.find_first_not_of('0');
      mag = -static_cast<long long>(fnz == std::string_view::npos ? fp.size() : fnz);
    }
    if (mag + e10 > 0) return fail_syntax("number out of range", false);
    v = negative ? -0.0 : 0.0;
  } else if (std::isinf(v)) {
    return fail_syntax("number out of range", false);
  }
  out.f = v;
  return true;
}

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
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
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

bool Reader::enter() {
  if (--depth_ == 0) return fail_syntax("recursion limit exceeded", true);
  const int level = 128 - depth_;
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
  const int level = 128 - depth_;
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
      if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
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

// ---- Generic values ---------------------------------------------------------------------------

bool read_value(Reader& r, nlohmann::json& out) {
  const int c = r.peek();
  switch (c) {
    case 'n':
      out = nullptr;
      return r.read_null("null");
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case '"': {
      std::string_view s;
      if (!r.read_string_view(s)) return false;
      out = std::string(s);
      return true;
    }
    case '[': {
      if (!r.begin_array("any valid JSON value")) return false;
      out = nlohmann::json::array();
      auto& arr = out.get_ref<nlohmann::json::array_t&>();
      for (;;) {
        bool has = false;
        if (!r.next_element(has)) return false;
        if (!has) break;
        if (!read_value(r, arr.emplace_back())) return false;
      }
      return r.end_array();
    }
    case '{': {
      if (!r.begin_object("any valid JSON value")) return false;
      out = nlohmann::json::object();
      auto& obj = out.get_ref<nlohmann::json::object_t&>();
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!r.next_key(has, key)) return false;
        if (!has) break;
        auto [it, inserted] = obj.try_emplace(std::string(key));
        if (!inserted) return detail::error_in_object(r, text::duplicate_field(it->first));
        if (!r.colon() || !read_value(r, it->second)) return false;
      }
      return r.end_object();
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Reader::Number num;
        if (!r.read_number(num, "any valid JSON value")) return false;
        switch (num.kind) {
          case Reader::Number::Kind::U64:
            out = num.u;
            break;
          case Reader::Number::Kind::I64:
            out = num.i;
            break;
          case Reader::Number::Kind::F64:
            out = num.f;
            break;
        }
        return true;
      }
      if (c == -1) return r.fail_syntax("EOF while parsing a value", true);
      return r.fail_syntax("expected value", true);
  }
}

Result<nlohmann::json> parse_value(std::string_view text) {
  Reader r(text);
  nlohmann::json v;
  if (!read_value(r, v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

std::string write_value(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json f32_value(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// ---- Writer -----------------------------------------------------------------------------------

namespace {
template <class F>
std::string float_text(F v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, static_cast<std::size_t>(res.ptr - buf));
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string f32_text(float v) { return float_text(v); }
std::string f64_text(double v) { return float_text(v); }

void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t seg = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + seg, i - seg);
    seg = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + seg, s.size() - seg);
  out += '"';
}

void Writer::null() { out_ += "null"; }
void Writer::boolean(bool v) { out_ += v ? "true" : "false"; }
void Writer::u64(std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}
void Writer::i64(std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}
void Writer::f32(float v) { out_ += f32_text(v); }
void Writer::f64(double v) { out_ += f64_text(v); }
void Writer::string(std::string_view s) { append_quoted(out_, s); }

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * first_.size(), ' ');
}

void Writer::open(char c) {
  out_ += c;
  first_.push_back(true);
}

void Writer::close(char c) {
  const bool empty = first_.back();
  first_.pop_back();
  if (!empty) newline_indent();
  out_ += c;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  if (first_.back())
    first_.back() = false;
  else
    out_ += ',';
  newline_indent();
  append_quoted(out_, k);
  out_ += ": ";
}

void Writer::element() {
  if (first_.back())
    first_.back() = false;
  else
    out_ += ',';
  newline_indent();
}

void Writer::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      null();
      break;
    case T::boolean:
      boolean(v.get<bool>());
      break;
    case T::number_integer:
      i64(v.get<std::int64_t>());
      break;
    case T::number_unsigned:
      u64(v.get<std::uint64_t>());
      break;
    case T::number_float:
      f64(v.get<double>());
      break;
    case T::string:
      string(v.get_ref<const std::string&>());
      break;
    case T::array:
      begin_array();
      for (const auto& e : v) {
        element();
        value(e);
      }
      end_array();
      break;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    case T::binary:
      null();
      break;
  }
}

}  // namespace ostrel::json
