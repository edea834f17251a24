// The allocator settings the program starts with: the free memory the process keeps for reuse
// stays bounded however many threads did large work, not one share per thread that ever did.
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/memory.h"

namespace ostrel::platform {
namespace {

#if defined(__GLIBC__)
// Many threads at once each fill and free a large block, as picture decodes, uploads and ingests
// do on threads of their own; afterwards the free memory kept in all arenas together (resident,
// since every block was written) is within what the settings allow. With an arena per thread each
// thread's block stayed kept: sixteen blocks, twice the bound.
int kept_free_bytes_after_many_threads() {
  keep_freed_memory_for_reuse();
  constexpr int kThreads = 16;
  constexpr std::size_t kBlock = std::size_t{16} << 20;
  std::barrier all_hold(kThreads);
  std::vector<std::jthread> threads;
  threads.reserve(kThreads);  // no block of the test's own between the large ones, holding them in
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&all_hold] {
      // The thread's own small allocations first, below every large block: a small block freed
      // last would keep the large ones from being handed back, whatever the settings.
      void* first = std::malloc(16);
      asm volatile("" : : "r"(first) : "memory");
      std::free(first);
      all_hold.arrive_and_wait();
      auto* block = static_cast<char*>(std::malloc(kBlock));
      if (block != nullptr) std::memset(block, 1, kBlock);
      asm volatile("" : : "r"(block) : "memory");  // the block is used: no call may be left out
      all_hold.arrive_and_wait();
      std::free(block);
    });
  threads.clear();
  const struct mallinfo2 info = mallinfo2();
  const std::size_t bound = static_cast<std::size_t>(kAllocatorArenas) * kKeptFreeBytesPerArena;
  std::fprintf(stderr, "free memory kept: %zu MiB of at most %zu MiB\n", info.fordblks >> 20, bound >> 20);
  return info.fordblks <= bound ? 0 : 1;
}
#endif

TEST(FreedMemory, KeptFreeMemoryIsBoundedHoweverManyThreadsFreedLargeBlocks) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "the settings apply to the GNU C library's allocator";
#else
  // In a process of its own started afresh: the settings hold for the arenas made after them, and
  // other tests of this program may have made arenas already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(kept_free_bytes_after_many_threads()), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace ostrel::platform
