// mallopt for the reuse of freed memory (glibc); madvise(MADV_HUGEPAGE):
// transparent huge pages for the range, where the kernel is set to give them on request ("madvise" mode) or
// always; madvise(MADV_POPULATE_WRITE): the range's pages faulted in ahead of the writes.
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdint>

#include "platform/memory.h"

namespace ostrel::platform {

void prefer_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (data == nullptr || size < kHugePageBytes || page == 0) return;
  // Only whole pages inside the buffer: its first and last bytes may share a page with others.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void populate_for_writing(void* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (data == nullptr || size == 0 || page == 0) return;
  // Every page the range touches: populating changes no byte, so pages shared with neighbours
  // are no concern. A kernel without the request (before Linux 5.14) refuses it, which is fine.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) / page * page;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

void keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // The arena bound first, before any thread has made an arena of its own.
  mallopt(M_ARENA_MAX, kAllocatorArenas);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeBytesPerArena));
#endif
}

}  // namespace ostrel::platform
