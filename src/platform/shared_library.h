// Libraries loaded on first use: the heavy ones that only some paths need (the window toolkit,
// SVG pictures, the HTTP client, some picture and archive formats) are opened when first called
// for, so that start-up does not map and bind them.
#pragma once
#include <mutex>
#include <optional>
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

// A library whose functions the program calls by their own names, opened the first time one of
// them is called for (from any thread): the calls land on definitions of those names made with
// OSTREL_CALL_ON_FIRST_USE, which hand each one on. A library or function that is missing is
// logged once, with what cannot work without it; its calls then give their failure value.
class LibraryOnFirstUse {
 public:
  // `file` as for SharedLibrary::open; `needed_for` completes "... is needed for ..." in the log.
  LibraryOnFirstUse(const char* file, const char* needed_for) : file_(file), needed_for_(needed_for) {}
  LibraryOnFirstUse(const LibraryOnFirstUse&) = delete;
  LibraryOnFirstUse& operator=(const LibraryOnFirstUse&) = delete;

  // The function's address (the library opened on the first call), or nullptr when it is missing.
  [[nodiscard]] void* find(const char* symbol);

  // Why the library cannot be opened, or "" when it is open (tried first when not yet done).
  [[nodiscard]] const char* open_error();

 private:
  void open_once();
  const char* file_;
  const char* needed_for_;
  std::once_flag opened_;
  std::optional<SharedLibrary> library_;
  std::string open_error_;
};

}  // namespace ostrel::platform

// Defines the library function `name` (as its own header declares it, in the global namespace)
// as a call of that function in `library` (an expression giving a LibraryOnFirstUse&), which is
// opened on the first such call. `params` is the parenthesised parameter list with names, `args`
// the same names in parentheses; `failure` is the result when the function cannot be had
// (`void()` for a function without result). A name that the header renames by a macro (as ICU
// does with its version suffix) is defined and looked up under the name it becomes.
#define OSTREL_CALL_ON_FIRST_USE(library, failure, ret, name, params, args)                                 \
  extern "C" ret name params {                                                                              \
    static const auto call = reinterpret_cast<decltype(&::name)>((library).find(OSTREL_SYMBOL_TEXT(name))); \
    return call ? call args : failure;                                                                      \
  }
// The text of a symbol's name after the macros that rename it.
#define OSTREL_SYMBOL_TEXT(name) #name
