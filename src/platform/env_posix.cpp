#include "platform/env.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ostrel::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

expected<void, std::string> set_env(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
    return unexpected(std::string("invalid environment variable name"));
  if (value.find('\0') != std::string::npos)
    return unexpected(std::string("the value holds a NUL character"));
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return unexpected(std::string(std::strerror(errno)));
  return {};
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::filesystem::path> search_path_folders() {
  std::vector<std::filesystem::path> out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  const std::string_view text(path);
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t colon = text.find(':', start);
    const std::string_view dir =
        text.substr(start, colon == std::string_view::npos ? text.npos : colon - start);
    if (!dir.empty()) out.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

}  // namespace ostrel::platform
