// The nesting check that runs before a library parser sees a document from outside.
#include "json/nesting.h"

namespace ostrel::json {

expected<void, Error> check_nesting(std::string_view text) {
  int depth = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    switch (text[i]) {
      case '"':
        // A string: up to its closing quote, an escaped byte never closing it.
        for (++i; i < n && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth == kNestingLimit) {
          // The reader's own error, at the same place it would stop.
          Error e{"recursion limit exceeded", 0, 0};
          Reader::line_column(text, i + 1, e.line, e.column);
          return unexpected(std::move(e));
        }
        break;
      case ']':
      case '}':
        // A closing bracket without its opening one is left to the parser to refuse.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace ostrel::json
