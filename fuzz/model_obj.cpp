// Feeds arbitrary text to the OBJ import.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model_fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = model_asset::import_obj_text(text, "fuzz.obj", std::nullopt)) fuzz::check_model(*m);
  return 0;
}
