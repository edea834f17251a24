#include "platform/executable_path.h"

#include <system_error>

namespace ostrel::platform {

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace ostrel::platform
