// The process-wide logger: one JSON object per line ({"ts","level","module","msg"}) on the
// console and in the run's log file. Usable from any thread, before and after logging starts
// (before start-up configures it, lines go to the console only).
#pragma once
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace ostrel::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// True when a line of this level for this target passes the active filter.
bool enabled(Level level, std::string_view target);

// Writes one line (already formatted message) if the filter lets it through.
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

// Flushes the console and the log file (before a process exit that skips destructors).
void flush();

}  // namespace ostrel::log
