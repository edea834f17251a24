// Feeds arbitrary bytes to the PLY splat reader from memory, as the file reader sees a file,
// and builds a scene from what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gaussian_splat/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gs = ostrel::gaussian_splat;
  gs::PlySource source(std::as_bytes(std::span(data, size)));
  auto splats = gs::parse_splat_ply(source);
  if (!splats) return 0;
  if (splats->size() > gs::MAX_SPLAT_COUNT) std::abort();
  if (!splats->empty()) {
    const auto scene = gs::build_splat_scene("fuzz", "ply", *splats);
    if (scene.instances.size() != splats->size()) std::abort();
  }
  return 0;
}
