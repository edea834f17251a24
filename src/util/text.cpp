#include "util/text.h"

#include <cstddef>

#include "util/utf8.h"

namespace ostrel {
namespace {

// The length of the white-space character at the start of `s` (0 when there is none).
std::size_t leading_space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = util::decode_utf8(s, 0);
  return c && is_unicode_space(c->code_point) ? c->length : 0;
}

// The length of the white-space character at the end of `s` (0 when there is none). White space
// is at most three bytes long.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto c = util::decode_utf8(s, s.size() - n);
    if (c && c->length == n) return is_unicode_space(c->code_point) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view text) {
  while (const std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  text = trim_unicode_start(text);
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace ostrel
