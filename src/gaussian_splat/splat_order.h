// The draw order for a moved camera with working memory kept by the caller: a caller that
// re-orders again and again (the re-ordering worker) keeps its buffers and its output between
// calls, so that no call allocates or first-touches fresh memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"

namespace ostrel::gaussian_splat {

// The most threads one re-order uses by default: half the machine's cores, at most 4, so that
// the render loop and the decoders keep cores of their own while a large scene is re-ordered.
unsigned splat_order_threads();

// The fewest instances in one chunk of a re-order's work: a scene of fewer than two chunks is
// ordered on the calling thread alone, since starting threads would cost more than it saves.
inline constexpr std::size_t kSplatOrderChunk = std::size_t{1} << 15;

struct SplatOrderBuffers {
  unsigned threads = splat_order_threads();  // the most threads a re-order uses, the caller's included
  std::vector<float> distance;
  std::vector<std::uint16_t> keys;
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> counts;  // per part of the scene a thread counts, one count per key
};

// `order_for_camera` into `out` (its memory reused), with `buffers` as working memory. The
// work goes in contiguous chunks of at least `kSplatOrderChunk` instances that up to
// `buffers.threads` threads take in turn; the order is the same however many take part.
void order_for_camera(std::span<const SplatInstance> instances, Vec3 camera, SplatOrderBuffers& buffers,
                      std::vector<SplatInstance>& out);

}  // namespace ostrel::gaussian_splat
