// The strict streaming JSON reader: positions and errors, tokens, strings and numbers. The
// typed reads, containers, enums and tags are in reader_typed.cpp.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "json/json.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace ostrel::json {

// ---- Reader -----------------------------------------------------------------------------------

namespace {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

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

inline int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
    util::append_utf8(buf, n);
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
  util::append_utf8(buf, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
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

namespace {

// A number's text as it is scanned: `pos` moves over it, the flags say what was seen.
struct NumberScan {
  std::string_view text;
  std::size_t pos = 0;
  bool negative = false;
  std::uint64_t sig = 0;  // the integer digits, while they fit in 64 bits
  bool is_float = false;  // a fraction, an exponent or an integer beyond 64 bits
  bool sig_zero = true;   // every digit so far is 0

  bool more() const { return pos < text.size(); }
  bool at_digit() const { return more() && util::ascii_is_digit(static_cast<unsigned char>(text[pos])); }
};

// A syntax error a step found: its message, and whether it points at the next byte.
struct NumberFault {
  std::string_view message;
  bool at_next_byte = false;
};
using ScanStep = std::optional<NumberFault>;

constexpr NumberFault kInvalidNumber{"invalid number", false};
constexpr NumberFault kEofInValue{"EOF while parsing a value", false};

// The sign and the integer digits.
ScanStep scan_integer_part(NumberScan& s) {
  if (s.text[s.pos] == '-') {
    s.negative = true;
    ++s.pos;
  }
  if (!s.more()) return kEofInValue;
  const unsigned char c0 = static_cast<unsigned char>(s.text[s.pos++]);
  if (c0 == '0') {
    if (s.at_digit()) return NumberFault{"invalid number", true};
    return std::nullopt;
  }
  if (c0 < '1' || c0 > '9') return kInvalidNumber;
  s.sig = c0 - '0';
  s.sig_zero = false;
  for (; s.at_digit(); ++s.pos) {
    if (s.is_float) continue;
    const std::uint64_t d = static_cast<unsigned char>(s.text[s.pos]) - '0';
    if (s.sig > (UINT64_MAX - d) / 10)
      s.is_float = true;  // beyond 64 bits: read as a float
    else
      s.sig = s.sig * 10 + d;
  }
  return std::nullopt;
}

// A '.' and at least one digit, when the text has a fraction.
ScanStep scan_fraction(NumberScan& s) {
  if (!s.more() || s.text[s.pos] != '.') return std::nullopt;
  ++s.pos;
  const std::size_t digits = s.pos;
  for (; s.at_digit(); ++s.pos)
    if (s.text[s.pos] != '0') s.sig_zero = false;
  if (s.pos == digits) return NumberFault{s.more() ? "invalid number" : "EOF while parsing a value", true};
  s.is_float = true;
  return std::nullopt;
}

// An 'e' or 'E', a sign and at least one digit, when the text has an exponent. An exponent
// beyond 32 bits makes the number zero (`to_zero`), unless it would be an infinity that is to
// be converted: that is refused.
ScanStep scan_exponent(NumberScan& s, bool convert, bool& to_zero) {
  if (!s.more() || (s.text[s.pos] != 'e' && s.text[s.pos] != 'E')) return std::nullopt;
  ++s.pos;
  bool positive_exp = true;
  if (s.more() && (s.text[s.pos] == '+' || s.text[s.pos] == '-')) {
    positive_exp = s.text[s.pos] == '+';
    ++s.pos;
  }
  if (!s.more()) return kEofInValue;
  const unsigned char e0 = static_cast<unsigned char>(s.text[s.pos++]);
  if (!util::ascii_is_digit(e0)) return kInvalidNumber;
  std::int64_t exp = e0 - '0';
  while (s.at_digit()) {
    const int d = static_cast<unsigned char>(s.text[s.pos]) - '0';
    ++s.pos;
    if (exp > (INT32_MAX - d) / 10) {
      if (!s.sig_zero && positive_exp && convert) return NumberFault{"number out of range", false};
      while (s.at_digit()) ++s.pos;
      to_zero = true;
      return std::nullopt;
    }
    exp = exp * 10 + d;
  }
  s.is_float = true;
  return std::nullopt;
}

// An integer's text as a u64 (non-negative), an i64 (negative), or an f64 below the i64 range.
void set_integer(const NumberScan& s, Reader::Number& out) {
  if (!s.negative) {
    out.kind = Reader::Number::Kind::U64;
    out.u = s.sig;
  } else if (s.sig <= (std::uint64_t{1} << 63)) {
    out.kind = Reader::Number::Kind::I64;
    out.i = s.sig == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(s.sig);
  } else {
    out.kind = Reader::Number::Kind::F64;
    out.f = -static_cast<double>(s.sig);
  }
}

// The exponent part of an unsigned number's text (after 'e' or 'E'), 0 without one, capped far
// beyond any f64 exponent.
long long decimal_exponent(std::string_view unsigned_number) {
  const auto epos = unsigned_number.find_first_of("eE");
  if (epos == std::string_view::npos) return 0;
  std::string_view es = unsigned_number.substr(epos + 1);
  bool negative = false;
  if (!es.empty() && (es[0] == '+' || es[0] == '-')) {
    negative = es[0] == '-';
    es.remove_prefix(1);
  }
  long long e10 = 0;
  for (char ch : es) e10 = std::min<long long>(e10 * 10 + (ch - '0'), 1000000000LL);
  return negative ? -e10 : e10;
}

// Where the first non-zero digit of a mantissa stands: the count of integer digits from it,
// or minus the count of fraction zeros before it.
long long leading_digit_magnitude(std::string_view mantissa) {
  const auto dot = mantissa.find('.');
  const std::string_view ip = mantissa.substr(0, dot);
  const auto nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) return static_cast<long long>(ip.size() - nz);
  if (dot == std::string_view::npos) return 0;
  const std::string_view fp = mantissa.substr(dot + 1);
  const auto fnz = fp.find_first_not_of('0');
  return -static_cast<long long>(fnz == std::string_view::npos ? fp.size() : fnz);
}

// For a number's text that f64 cannot hold: true when it is too large (rather than too small),
// told from the magnitude of its first digit.
bool beyond_f64_range(std::string_view number) {
  if (!number.empty() && number[0] == '-') number.remove_prefix(1);
  const std::string_view mantissa = number.substr(0, number.find_first_of("eE"));
  return leading_digit_magnitude(mantissa) + decimal_exponent(number) > 0;
}

}  // namespace

// At '-' or a digit.
bool Reader::parse_number_text(Number& out, bool convert) {
  const std::size_t start = pos_;
  NumberScan s{text_, pos_};
  bool to_zero = false;
  ScanStep fault = scan_integer_part(s);
  if (!fault) fault = scan_fraction(s);
  if (!fault) fault = scan_exponent(s, convert, to_zero);
  pos_ = s.pos;
  if (fault) return fail_syntax(fault->message, fault->at_next_byte);
  if (to_zero) {
    out.kind = Number::Kind::F64;
    out.f = s.negative ? -0.0 : 0.0;
    return true;
  }
  if (!s.is_float) {
    set_integer(s, out);
    return true;
  }
  out.kind = Number::Kind::F64;
  if (!convert) {
    out.f = 0;
    return true;
  }
  const std::string_view number = text_.substr(start, pos_ - start);
  double v = 0;
  const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
  if (res.ec == std::errc::result_out_of_range) {
    if (beyond_f64_range(number)) return fail_syntax("number out of range", false);
    v = s.negative ? -0.0 : 0.0;
  } else if (std::isinf(v)) {
    return fail_syntax("number out of range", false);
  }
  out.f = v;
  return true;
}

}  // namespace ostrel::json
