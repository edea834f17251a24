#include "platform/shared_library.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

namespace ostrel::platform {

namespace {

// dlerror's text belongs to the calling thread but is replaced by any later call on it; the lock
// keeps the call and the read of its text together.
std::mutex& loader_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string last_error() {
  const char* text = dlerror();
  return text ? std::string(text) : std::string("unknown reason");
}

}  // namespace

expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
  std::lock_guard lock(loader_mutex());
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return unexpected(fmt::format("{} could not be loaded: {}", name, last_error()));
  return SharedLibrary(handle, name);
}

expected<void*, std::string> SharedLibrary::find(const char* symbol) const {
  std::lock_guard lock(loader_mutex());
  (void)dlerror();
  void* address = dlsym(handle_, symbol);
  if (!address) return unexpected(fmt::format("{} has no {}: {}", name_, symbol, last_error()));
  return address;
}

}  // namespace ostrel::platform
