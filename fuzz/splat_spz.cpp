// Feeds arbitrary bytes to the SPZ reader (version 4 or, behind the gzip magic, the legacy
// versions) and builds a scene from what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gaussian_splat/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gs = ostrel::gaussian_splat;
  auto splats = gs::decode_spz(std::as_bytes(std::span(data, size)));
  if (!splats) return 0;
  if (splats->empty() || splats->size() > gs::MAX_SPLAT_COUNT) std::abort();
  for (const auto& s : *splats)
    for (float v : s.scale)
      if (!(v >= 0.0001f)) std::abort();
  (void)gs::build_splat_scene("fuzz", "spz", *splats);
  return 0;
}
