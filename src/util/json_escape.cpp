#include "util/json_escape.h"

#include "util/utf8.h"

namespace ostrel::util {

namespace {

// The escape of an ASCII byte that cannot stand in a JSON string as it is; empty for the rest.
std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (c >= 0x80) {
      len = utf8_sequence_length(text, i);
      if (len != 0) {  // a valid sequence is copied as it is
        i += len;
        continue;
      }
      len = 1;
    }
    out.append(text.data() + plain, i - plain);
    if (c >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else if (const std::string_view e = short_escape(c); !e.empty()) {
      out += e;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    i += len;
    plain = i;
  }
  out.append(text.data() + plain, text.size() - plain);
}

}  // namespace ostrel::util
