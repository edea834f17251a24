// The process-wide logger: one JSON object per line ({"ts","level","module","msg"}) on the
// console (standard error) and in the run's log file. Usable from any thread, before and after
// logging starts (before start-up configures it, info and above go to the console only).
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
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

// ---- Set-up (start-up code and tests) --------------------------------------------------------

// "error", "warn", "info", "debug", "trace": the level as written in a line.
std::string_view level_line_name(Level level);

// Replaces the filter. The text is a comma-separated list of directives: a level ("info"), a
// module path ("ostrel_runtime::app", every level for it and the modules below it), or
// "path=level"; "off" silences. The longest matching path wins. Directives that cannot be
// understood are skipped; a text with no usable directive admits errors only.
void set_filter(std::string_view directives);

// The log file that follows a full one: the file (opened for appending, owned by the logger
// from then on) and its path; a null file when none could be opened.
struct NextLogFile {
  std::FILE* file = nullptr;
  std::string path;
};
// Called under the logger's innermost lock: it must not log.
using RolloverFn = std::function<NextLogFile()>;

// Starts writing to a log file (opened for appending by the caller, owned by the logger from
// now on). max_bytes caps each file (0 = no cap): once the next line would pass it, `rollover`
// gives the next file; the full one gets a last line naming it and is closed, and the lines go
// on in the new file. Without `rollover`, or when it gives no file, the last line says that the
// file is full and the file gets no more lines. The console is not affected.
void set_file_sink(std::FILE* file, std::uint64_t max_bytes, RolloverFn rollover = {});

// The text of one line, without the line feed: {"ts":..,"level":..,"module":..,"msg":..}.
std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point when);

// Test support: while set, every record that passes the filter is also handed to fn (under
// the logger's innermost lock, so fn must not log). An empty fn removes it.
using CaptureFn = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(CaptureFn fn);
// Test support: false stops the console output (lines still reach the file and the capture).
void set_console_enabled(bool enabled);

}  // namespace ostrel::log
