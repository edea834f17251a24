// Feeds arbitrary bytes to the SOG bundle reader as an in-memory ZIP archive, and the first four
// of them to the quaternion unpacking, and builds a scene from what the reader returns.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "gaussian_splat/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gs = ostrel::gaussian_splat;
  if (size >= 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, data, 4);
    auto q = gs::decode_sog_quaternion(word);
    if (q.has_value() != (word >> 24 >= 252)) std::abort();
    if (q) {
      const float sq = (*q)[0] * (*q)[0] + (*q)[1] * (*q)[1] + (*q)[2] * (*q)[2] + (*q)[3] * (*q)[3];
      if (std::fabs(sq - 1.0f) > 1e-5f) std::abort();
    }
  }
  auto archive = gs::ZipArchive::open(std::as_bytes(std::span(data, size)));
  if (!archive) return 0;
  auto splats = gs::decode_sog_bundle(*archive);
  if (!splats) return 0;
  if (splats->empty() || splats->size() > gs::MAX_SPLAT_COUNT) std::abort();
  for (const auto& s : *splats)
    for (float v : s.scale)
      if (!(v >= 0.0001f)) std::abort();
  (void)gs::build_splat_scene("fuzz", "sog", *splats);
  return 0;
}
