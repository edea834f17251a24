// The draw order for a moved camera with working memory kept by the caller: a caller that
// re-orders again and again (the re-ordering worker) keeps its buffers and its output between
// calls, so that no call allocates or first-touches fresh memory.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "gaussian_splat/gaussian_splat.h"

namespace ostrel::gaussian_splat {

struct SplatOrderBuffers {
  std::vector<float> distance;
  std::vector<std::uint16_t> keys;
  std::vector<std::uint16_t> keys_out;
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> index_out;
};

// `order_for_camera` into `out` (its memory reused), with `buffers` as working memory.
void order_for_camera(std::span<const SplatInstance> instances, Vec3 camera, SplatOrderBuffers& buffers,
                      std::vector<SplatInstance>& out);

}  // namespace ostrel::gaussian_splat
