// Libraries loaded on first use where the platform has no loader form yet.
#include "platform/shared_library.h"

namespace ostrel::platform {

expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
  return unexpected(name + " could not be loaded: loading libraries on first use is not supported here");
}

expected<void*, std::string> SharedLibrary::find(const char* symbol) const {
  return unexpected(name_ + " has no " + symbol);
}

}  // namespace ostrel::platform
