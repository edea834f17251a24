// ICU on first use: the Unicode lower-casing of search texts reaches ICU through these
// definitions, which open the ICU library of the version the program was built with the first
// time a text is lower-cased. Start-up then maps neither the library nor its 30 MB data library.
// Without it every call fails with U_MISSING_RESOURCE_ERROR, and its caller falls back on ASCII.
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <fmt/format.h>

#include "platform/shared_library.h"

namespace ostrel::platform {
namespace {

LibraryOnFirstUse& icu_library() {
  static const std::string file = fmt::format("libicuuc.so.{}", U_ICU_VERSION_MAJOR_NUM);
  static LibraryOnFirstUse library(file.c_str(), "lower-casing search texts beyond ASCII");
  return library;
}

template <class T>
T icu_unavailable(UErrorCode* status, T result) {
  if (status && U_SUCCESS(*status)) *status = U_MISSING_RESOURCE_ERROR;
  return result;
}

}  // namespace
}  // namespace ostrel::platform

using ostrel::platform::icu_library;
using ostrel::platform::icu_unavailable;

OSTREL_CALL_ON_FIRST_USE(icu_library(), icu_unavailable<UChar*>(status, nullptr), UChar*, u_strFromUTF8,
                         (UChar * dest, int32_t capacity, int32_t* length, const char* src,
                          int32_t src_length, UErrorCode* status),
                         (dest, capacity, length, src, src_length, status))
OSTREL_CALL_ON_FIRST_USE(icu_library(), icu_unavailable<char*>(status, nullptr), char*, u_strToUTF8,
                         (char* dest, int32_t capacity, int32_t* length, const UChar* src, int32_t src_length,
                          UErrorCode* status),
                         (dest, capacity, length, src, src_length, status))
OSTREL_CALL_ON_FIRST_USE(icu_library(), icu_unavailable<int32_t>(status, 0), int32_t, u_strToLower,
                         (UChar * dest, int32_t capacity, const UChar* src, int32_t src_length,
                          const char* locale, UErrorCode* status),
                         (dest, capacity, src, src_length, locale, status))
