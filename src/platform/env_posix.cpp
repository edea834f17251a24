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

}  // namespace ostrel::platform
