// Systems without these hints: buffers keep the ordinary pages, and the allocator its own policy.
#include "platform/memory.h"

namespace ostrel::platform {

void prefer_huge_pages(void*, std::size_t) {}

void populate_for_writing(void*, std::size_t) {}

void keep_freed_memory_for_reuse() {}

}  // namespace ostrel::platform
