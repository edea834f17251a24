// A source position captured at the call site: std::source_location where the library has it,
// compiler builtins for clang 14 (used by the fuzz build), which lacks its builtin.
#pragma once
#include <cstdint>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace ostrel {

struct SourceLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(std::source_location l = std::source_location::current()) {
    return SourceLocation{l.file_name(), l.line(), l.column()};
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint32_t line = __builtin_LINE(),
                                          std::uint32_t column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#endif
};

}  // namespace ostrel
