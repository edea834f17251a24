// The reader's error texts: the error's own text with its position, the shortest and display
// forms of numbers in messages, quoted values, and the lists of expected names.
#include <charconv>
#include <cmath>

#include "json/json.h"

namespace ostrel::json {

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

// The shortest digits of a finite value other than zero, with its sign and where its decimal
// point stands, counted from the first digit.
struct ShortestForm {
  std::string sign;  // "-" or empty
  std::string digits;
  int point = 0;
};

ShortestForm shortest_form(double v) {
  ShortestForm out;
  out.sign = std::signbit(v) ? "-" : "";
  int sci = 0;
  shortest_digits(v, out.digits, sci);
  out.point = sci + 1;
  return out;
}
}  // namespace

std::string float_short(double v) {
  if (auto fixed = fixed_float_text(v)) return *fixed;
  const auto [sign, d, kk] = shortest_form(v);
  std::string out = sign;
  const int length = static_cast<int>(d.size());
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
  const auto [sign, d, kk] = shortest_form(v);
  std::string out = sign;
  const int length = static_cast<int>(d.size());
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

}  // namespace ostrel::json
