// Feeds arbitrary bytes to the glTF/GLB splat reader: as a GLB container when they start with
// its magic, else as glTF text. Every external buffer the document names reads as the input
// itself, so accessors can reach real data without a file being opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "gaussian_splat/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gs = ostrel::gaussian_splat;
  const bool glb = size >= 4 && std::memcmp(data, "glTF", 4) == 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const gs::GltfBufferReader read_buffer = [&](const std::filesystem::path&) {
    return ostrel::expected<std::string, std::string>(input);
  };
  auto splats = gs::decode_splat_gltf(std::as_bytes(std::span(data, size)),
                                      glb ? gs::GltfContainer::Glb : gs::GltfContainer::Gltf,
                                      "fuzz/scene.gltf", read_buffer);
  if (!splats) return 0;
  if (splats->empty() || splats->size() > gs::MAX_SPLAT_COUNT) std::abort();
  for (const auto& s : *splats)
    for (float v : s.scale)
      if (!(v > 0.0f)) std::abort();  // floored, times a floored world factor
  (void)gs::build_splat_scene("fuzz", "gltf_khr_gaussian_splatting", *splats);
  return 0;
}
