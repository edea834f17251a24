// Feeds arbitrary bytes to the ZIP import: whatever the archive holds, nothing is written outside
// its extraction folder, and the folder is gone afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "model_fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel;
  namespace fs = std::filesystem;
  const auto path = fuzz::write_input("model.zip", data, size);
  const fs::path root = fuzz::fuzz_folder() / "extract";
  fs::create_directories(root);
  if (auto m = model_asset::import_zip_model(path, std::nullopt, root)) fuzz::check_model(*m);
  // The extraction folder went with the import; nothing else appeared beside the input.
  if (!fs::is_empty(root)) std::abort();
  for (const auto& e : fs::directory_iterator(fuzz::fuzz_folder()))
    if (e.path() != path && e.path() != root) std::abort();
  return 0;
}
