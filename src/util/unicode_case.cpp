#include "util/unicode_case.h"

#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>

#include "util/ascii.h"
#include "util/utf8.h"

namespace ostrel::util {
namespace {

// Longer texts are lower-cased in ASCII only (ICU counts in 32-bit lengths).
constexpr std::size_t kMaxUnicodeLowerBytes = 1u << 20;

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (text.size() > kMaxUnicodeLowerBytes || !is_valid_utf8(text)) return ascii_lower(text);
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more code units than UTF-8 has bytes.
  std::u16string wide(text.size(), u'\0');
  std::int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(text);
  // Lower case may grow (a dotted capital I becomes two code points): measure first.
  std::u16string lower(static_cast<std::size_t>(wide_length), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const std::int32_t needed = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                             wide.data(), wide_length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(needed), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower(text);
    lower.resize(static_cast<std::size_t>(needed));
    break;
  }
  if (U_FAILURE(status)) return ascii_lower(text);
  std::string out(lower.size() * 3, '\0');  // at most three bytes per UTF-16 code unit
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lower.data(),
              static_cast<std::int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace ostrel::util
