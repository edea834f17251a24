// The logger's filter, line format and sinks. The console write and the file append are
// independent: a failed console write never costs the file its line. The file lock is the
// innermost lock of the program; nothing called under it logs.
#include "util/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/json_escape.h"

namespace ostrel::log {
namespace {

// ---- filter ---------------------------------------------------------------------------------

constexpr int kOff = 0;

struct Directive {
  std::string path;  // empty = every module
  int level = kOff;
};

struct Filter {
  std::vector<Directive> directives;  // longest path first
  int max_level = static_cast<int>(Level::Info);
};

std::shared_mutex g_filter_mutex;
Filter g_filter{{Directive{"", static_cast<int>(Level::Info)}}, static_cast<int>(Level::Info)};
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};

std::optional<int> parse_level(std::string_view text) {
  const std::string t = util::ascii_lower(text);
  if (t == "off") return kOff;
  if (t == "error") return 1;
  if (t == "warn") return 2;
  if (t == "info") return 3;
  if (t == "debug") return 4;
  if (t == "trace") return 5;
  return std::nullopt;
}

bool valid_path(std::string_view p) {
  if (p.empty()) return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

bool path_matches(std::string_view path, std::string_view target) {
  if (path.empty()) return true;
  if (target.size() < path.size() || target.substr(0, path.size()) != path) return false;
  return target.size() == path.size() || target.substr(path.size(), 2) == "::";
}

// ---- sinks ----------------------------------------------------------------------------------

std::mutex g_file_mutex;  // innermost lock: guards the file, its size and the capture
std::FILE* g_file = nullptr;
std::uint64_t g_file_bytes = 0;
std::uint64_t g_file_cap = 0;
bool g_file_full = false;
RolloverFn g_rollover;
CaptureFn g_capture;
std::atomic<bool> g_console{true};

// One line for the file, with its line feed, made by the logger itself.
std::string own_line(Level level, const std::string& message) {
  std::string line = format_log_line(level, "ostrel_runtime", message, std::chrono::system_clock::now());
  line.push_back('\n');
  return line;
}

void write_file_line_locked(const std::string& line) {
  if (!g_file || g_file_full) return;
  const std::uint64_t need = line.size() + 1;
  // A file that holds nothing yet takes the line whatever its length.
  if (g_file_cap != 0 && g_file_bytes > 0 && g_file_bytes + need > g_file_cap) {
    const std::uint64_t mb = g_file_cap / (1024 * 1024);
    NextLogFile next;
    if (g_rollover) next = g_rollover();
    if (next.file == nullptr) {
      g_file_full = true;
      const std::string last = own_line(
          Level::Warn,
          fmt::format("Log file reached its size limit of {} MB; further lines go to the console only", mb));
      std::fwrite(last.data(), 1, last.size(), g_file);
      std::fflush(g_file);
      return;
    }
    const std::string last = own_line(
        Level::Info, fmt::format("Log file reached its size limit of {} MB; continued in {}", mb, next.path));
    std::fwrite(last.data(), 1, last.size(), g_file);
    std::fclose(g_file);
    g_file = next.file;
    std::setvbuf(g_file, nullptr, _IONBF, 0);
    g_file_bytes = 0;
  }
  std::string text = line;
  text.push_back('\n');
  if (std::fwrite(text.data(), 1, text.size(), g_file) == text.size()) g_file_bytes += text.size();
  std::fflush(g_file);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string_view level_line_name(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warn:
      return "warn";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "info";
}

void set_filter(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part =
        util::trim_blanks(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.directives.push_back({"", *lvl});
      } else if (valid_path(part)) {
        f.directives.push_back({std::string(part), static_cast<int>(Level::Trace)});
      }
      continue;
    }
    std::string_view path = util::trim_blanks(part.substr(0, eq));
    auto lvl = parse_level(util::trim_blanks(part.substr(eq + 1)));
    if (!lvl) continue;
    if (path.empty()) {
      f.directives.push_back({"", *lvl});
    } else if (valid_path(path)) {
      f.directives.push_back({std::string(path), *lvl});
    }
  }
  if (f.directives.empty()) f.directives.push_back({"", static_cast<int>(Level::Error)});
  // Longest path first; for equal paths the later directive wins, so keep it first.
  std::reverse(f.directives.begin(), f.directives.end());
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const Directive& a, const Directive& b) { return a.path.size() > b.path.size(); });
  f.max_level = kOff;
  for (const auto& d : f.directives) f.max_level = std::max(f.max_level, d.level);
  std::unique_lock lk(g_filter_mutex);
  g_filter = std::move(f);
  g_max_level.store(g_filter.max_level, std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) {
  const int lvl = static_cast<int>(level);
  if (lvl > g_max_level.load(std::memory_order_relaxed)) return false;
  std::shared_lock lk(g_filter_mutex);
  for (const auto& d : g_filter.directives) {
    if (path_matches(d.path, target)) return lvl <= d.level;
  }
  return false;
}

std::string format_log_line(Level level, std::string_view target, std::string_view message,
                            std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(when);
  const auto nanos = duration_cast<nanoseconds>(when - secs).count();
  const auto days_since = floor<days>(secs);
  const year_month_day ymd{days_since};
  const hh_mm_ss hms{secs - days_since};
  std::string fraction;
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      fraction = fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      fraction = fmt::format(".{:06}", nanos / 1000);
    else
      fraction = fmt::format(".{:09}", nanos);
  }
  std::string line;
  line.reserve(96 + message.size());
  line += fmt::format(
      "{{\"ts\":\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00\",\"level\":\"{}\",\"module\":\"",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      hms.hours().count(), hms.minutes().count(), hms.seconds().count(), fraction, level_line_name(level));
  util::append_json_escaped(line, target.empty() ? std::string_view("unknown") : target);
  line += "\",\"msg\":\"";
  util::append_json_escaped(line, message);
  line += "\"}";
  return line;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  const std::string line = format_log_line(level, target, message, std::chrono::system_clock::now());
  if (g_console.load(std::memory_order_relaxed)) {
    // One write of the whole line; a failure costs the console only.
    std::string text = line;
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::lock_guard lk(g_file_mutex);
  write_file_line_locked(line);
  if (g_capture) g_capture(level, target, message);
}

void flush() {
  std::fflush(stderr);
  std::fflush(stdout);
  std::lock_guard lk(g_file_mutex);
  if (g_file) std::fflush(g_file);
}

void set_file_sink(std::FILE* file, std::uint64_t max_bytes, RolloverFn rollover) {
  std::lock_guard lk(g_file_mutex);
  g_file = file;
  g_file_cap = max_bytes;
  g_rollover = std::move(rollover);
  g_file_full = false;
  g_file_bytes = 0;
  if (file) {
    // Lines go out as they are written: the file is complete up to the last record even when
    // the process ends abruptly.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::fseek(file, 0, SEEK_END);
    const long pos = std::ftell(file);
    if (pos > 0) g_file_bytes = static_cast<std::uint64_t>(pos);
  }
}

void set_capture(CaptureFn fn) {
  std::lock_guard lk(g_file_mutex);
  g_capture = std::move(fn);
}

void set_console_enabled(bool enabled) { g_console.store(enabled, std::memory_order_relaxed); }

}  // namespace ostrel::log
