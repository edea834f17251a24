// Files compiled into the executable at build time (shaders/ and web/).
#pragma once
#include <optional>
#include <span>
#include <string_view>

namespace ostrel::embedded {

struct EmbeddedFile {
  std::string_view path;  // relative to its folder, '/' separated
  std::string_view bytes;
};

std::span<const EmbeddedFile> shaders_files();
std::span<const EmbeddedFile> web_files();

// Looks up one file by its relative path.
inline std::optional<std::string_view> find(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return f.bytes;
  return std::nullopt;
}

}  // namespace ostrel::embedded
