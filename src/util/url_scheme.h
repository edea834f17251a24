// The scheme test every outside address passes before it is fetched or shown: http or https, in
// any letter case.
#pragma once
#include <cstddef>
#include <string_view>

namespace ostrel::util {

// The length of the address's "http://" or "https://" prefix (letter case ignored); 0 when the
// address starts with neither.
constexpr std::size_t http_scheme_length(std::string_view url) {
  const auto starts = [url](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  if (starts("https://")) return 8;
  if (starts("http://")) return 7;
  return 0;
}

}  // namespace ostrel::util
