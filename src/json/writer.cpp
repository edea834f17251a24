// The record writer: declared member order, two-space pretty print, floats in shortest form.
#include <charconv>
#include <cmath>

#include "json/json.h"
#include "json/plain_exponents.h"
#include "util/json_escape.h"

namespace ostrel::json {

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

// Bytes that start no valid UTF-8 sequence are written as U+FFFD, so the text always reads back.
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  util::append_json_escaped(out, s);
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

namespace {

// Follows the strings of a JSON text character by character, so that a rewrite of the text
// leaves what is inside them alone.
class StringTracker {
 public:
  // Whether `c`, the next character, belongs to a string (its quotes included).
  bool inside(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    in_string_ = c == '"';
    return in_string_;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace

std::string compact_text(std::string_view pretty) {
  std::string out;
  out.reserve(pretty.size());
  StringTracker strings;
  for (const char c : pretty) {
    if (!strings.inside(c) && (c == ' ' || c == '\n')) continue;
    out += c;
  }
  return out;
}

std::string plain_exponents(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  StringTracker strings;
  bool in_number = false;  // a digit was the last character outside a string
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    out += c;
    if (strings.inside(c)) {
      in_number = false;
      continue;
    }
    if (in_number && (c == 'e' || c == 'E')) {
      std::size_t j = i + 1;
      if (j < json_text.size() && json_text[j] == '-')
        out += json_text[j++];
      else if (j < json_text.size() && json_text[j] == '+')
        ++j;
      // Leading zeros go, one digit stays.
      while (j + 1 < json_text.size() && json_text[j] == '0' && json_text[j + 1] >= '0' &&
             json_text[j + 1] <= '9')
        ++j;
      i = j - 1;
      in_number = false;
      continue;
    }
    in_number = (c >= '0' && c <= '9') || (in_number && c == '.');
  }
  return out;
}

}  // namespace ostrel::json
