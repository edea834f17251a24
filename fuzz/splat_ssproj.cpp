// Feeds arbitrary bytes to the SSPROJ project reader as an in-memory ZIP archive and builds a
// scene from what it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gaussian_splat/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gs = ostrel::gaussian_splat;
  auto archive = gs::ZipArchive::open(std::as_bytes(std::span(data, size)));
  if (!archive) return 0;
  auto splats = gs::decode_ssproj_project(*archive);
  if (!splats) return 0;
  if (splats->empty() || splats->size() > gs::MAX_SPLAT_COUNT) std::abort();
  (void)gs::build_splat_scene("fuzz", "ssproj", *splats);
  return 0;
}
