// Systems without a huge-page hint: buffers keep the ordinary pages.
#include "platform/memory.h"

namespace ostrel::platform {

void prefer_huge_pages(void*, std::size_t) {}

}  // namespace ostrel::platform
