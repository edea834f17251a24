// Libraries loaded on first use: the heavy ones that only some paths need (SVG pictures, the HTTP
// client) are opened when first called for, so that start-up does not map and bind them.
#pragma once
#include <string>

#include "util/expected.h"

namespace ostrel::platform {

// An opened shared library; it stays loaded for the life of the process (its code may be
// running on other threads, so it is never closed).
class SharedLibrary {
 public:
  // Opens `name` (a file name such as "librsvg-2.so.2", looked up as the system loader does).
  // The error names the library and gives the loader's reason. Called from any thread.
  [[nodiscard]] static expected<SharedLibrary, std::string> open(const std::string& name);

  // The address of `symbol`, or an error naming it and the library. Called from any thread.
  [[nodiscard]] expected<void*, std::string> find(const char* symbol) const;

  // `find` typed as the declaration of the same name, e.g. `lib.find_as<decltype(&f)>("f")`.
  template <class Fn>
  [[nodiscard]] expected<Fn, std::string> find_as(const char* symbol) const {
    auto found = find(symbol);
    if (!found) return unexpected(std::move(found.error()));
    return reinterpret_cast<Fn>(*found);
  }

  // Sets `slot` to `symbol` typed as the slot; when it is missing, keeps the first such error in
  // `first_error` (so that a table of calls is bound in one pass) and gives false.
  template <class Fn>
  bool bind(const char* symbol, Fn& slot, std::string& first_error) const {
    auto found = find_as<Fn>(symbol);
    if (!found) {
      if (first_error.empty()) first_error = std::move(found.error());
      return false;
    }
    slot = *found;
    return true;
  }

  const std::string& name() const { return name_; }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace ostrel::platform
