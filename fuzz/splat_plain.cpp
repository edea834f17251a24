// Feeds arbitrary bytes to the plain .splat reader and builds a scene from what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gaussian_splat/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gs = ostrel::gaussian_splat;
  auto splats = gs::decode_plain_splat(std::as_bytes(std::span(data, size)));
  if (!splats) return 0;
  if (splats->size() * 32 != size) std::abort();
  for (const auto& s : *splats)
    for (float v : s.scale)
      if (!(v >= 0.0001f)) std::abort();
  if (!splats->empty()) (void)gs::build_splat_scene("fuzz", "splat", *splats);
  return 0;
}
