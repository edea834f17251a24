// Reads arbitrary text as library.json and as a single content item; whatever reads must write
// back to text that reads again to the same library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto lib = ostrel::content::media_library_from_text(text)) {
    const auto again = ostrel::content::media_library_from_text(ostrel::content::media_library_to_text(*lib));
    if (!again || !(*again == *lib)) std::abort();
    for (const auto& item : lib->items) (void)ostrel::content::content_item_to_json(item);
  }
  if (auto item = ostrel::content::content_item_from_text(text))
    (void)ostrel::content::content_item_to_json(*item);
  return 0;
}
