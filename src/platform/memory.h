// Hints to the operating system about how large buffers are used.
#pragma once
#include <cstddef>

namespace ostrel::platform {

// Asks for [data, data + size) to be backed by huge pages where the system offers them on
// request: a large buffer written whole right after it is allocated (a decoded picture) then
// takes a few hundred page faults instead of tens of thousands. A hint only; ignored where
// unsupported.
void prefer_huge_pages(void* data, std::size_t size);

// Maps in the pages of [data, data + size) ready for writing, leaving what they hold as it is, so
// that the writes that follow take no page faults. Meant for a fresh buffer that several threads
// fill at once: each populates its own part first, so that no two of them fault in (and clear)
// the same huge page together, which the kernel then does twice. A hint only; nothing where
// unsupported.
void populate_for_writing(void* data, std::size_t size);

// Keeps memory the process frees for its own reuse rather than handing it back to the system at
// once: blocks below 32 MiB come from the heap, and up to 64 MiB of free heap stays mapped. A
// large buffer freed and made again (a decoded frame, an imported mesh, a parsed document) then
// lands on pages that are already there instead of faulting in fresh ones, which keeps such work
// from stalling on the kernel. These are the values the C library's own adaptation reaches after
// the first large buffers are freed; fixing them at start-up makes the first minutes behave like
// the rest. Called once, before any other thread starts; nothing where unsupported.
//
// The threads share kAllocatorArenas arenas (the C library's own default is eight per core). The
// free memory kept is per arena, and an arena other than the first hands none of its first 64 MiB
// back, not even to malloc_trim: with an arena per thread, each thread that once did large work
// left its own arena's freed blocks resident, and the program's memory grew in steps of tens of
// MiB each time such work first fell to another thread, hours into a run. With the arenas bounded
// the memory kept is bounded too (about kAllocatorArenas times kKeptFreeBytesPerArena), reached in
// the first minutes whatever thread does the work later.
void keep_freed_memory_for_reuse();

// How many allocator arenas the threads share, and the free memory each may keep mapped.
inline constexpr int kAllocatorArenas = 2;
inline constexpr std::size_t kKeptFreeBytesPerArena = std::size_t{64} << 20;

// The size from which prefer_huge_pages is worth asking for (one huge page).
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

}  // namespace ostrel::platform
