// Feeds arbitrary bytes to the glTF import, as a file given directly and as an archive member
// (separate files then resolve inside the fuzz folder only). A .glb name is used when the bytes
// start with the GLB magic, else .gltf.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "model_fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  const bool glb = size >= 4 && std::memcmp(data, "glTF", 4) == 0;
  const auto path = fuzz::write_input(glb ? "model.glb" : "model.gltf", data, size);
  if (auto m = model_asset::import_gltf_model(path, std::nullopt)) fuzz::check_model(*m);
  if (auto m = model_asset::import_gltf_archive_member(path, std::nullopt, fuzz::fuzz_folder()))
    fuzz::check_model(*m);
  return 0;
}
