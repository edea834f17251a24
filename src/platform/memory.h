// Hints to the operating system about how large buffers are used.
#pragma once
#include <cstddef>

namespace ostrel::platform {

// Asks for [data, data + size) to be backed by huge pages where the system offers them on
// request: a large buffer written whole right after it is allocated (a decoded picture) then
// takes a few hundred page faults instead of tens of thousands. A hint only; ignored where
// unsupported.
void prefer_huge_pages(void* data, std::size_t size);

// The size from which prefer_huge_pages is worth asking for (one huge page).
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

}  // namespace ostrel::platform
