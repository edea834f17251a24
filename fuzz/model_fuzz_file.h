// The input of a model fuzz target as a file of the name the importer dispatches on, in a folder
// of its own that is emptied for every input.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "model_asset/model_import.h"

namespace ostrel::fuzz {

inline const std::filesystem::path& fuzz_folder() {
  static const std::filesystem::path folder = [] {
    auto p = std::filesystem::temp_directory_path() / ("ostrel-model-fuzz-" + Uuid::new_v4().to_string());
    std::filesystem::create_directories(p);
    return p;
  }();
  return folder;
}

inline std::filesystem::path write_input(const std::string& name, const std::uint8_t* data,
                                         std::size_t size) {
  const auto path = fuzz_folder() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

// The invariants of every model an importer hands back.
inline void check_model(const model_asset::ModelImport& m) {
  const auto& x = m.model;
  const std::size_t n = x.positions.size();
  if (n == 0 || x.normals.size() != n || x.uvs.size() != n || x.tangents.size() != n) std::abort();
  if (x.indices.size() < 3 || x.indices.size() % 3 != 0) std::abort();
  for (const auto i : x.indices)
    if (i >= n) std::abort();
  for (const auto& p : x.positions)
    for (const float c : p)
      if (!(c >= -0.5001f && c <= 0.5001f)) std::abort();
  for (const auto& r : x.material_ranges)
    if (std::uint64_t{r.first_index} + r.index_count > x.indices.size()) std::abort();
}

}  // namespace ostrel::fuzz
