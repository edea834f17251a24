// What the importers share inside the area: their error values and how paths appear in messages.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "model_asset/model_import.h"
#include "util/utf8.h"

namespace ostrel::model_asset {

inline ModelError import_error(std::string message, std::optional<std::string> cause = std::nullopt) {
  return ModelError{std::move(message), std::move(cause)};
}

// A path as messages show it (bytes that are not UTF-8 replaced).
inline std::string shown_path(const std::filesystem::path& path) { return util::lossy_utf8(path.string()); }

// The caller's name, else the path's file name when it is UTF-8, else `fallback`.
inline std::string source_name_or(std::optional<std::string> given, const std::filesystem::path& path,
                                  std::string fallback) {
  if (given) return std::move(*given);
  const std::string name = path.filename().string();
  if (!name.empty() && util::is_valid_utf8(name)) return name;
  return fallback;
}

}  // namespace ostrel::model_asset
