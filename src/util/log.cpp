// Minimal console logger; the runtime core replaces the sinks and the filter at start-up.
#include "util/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

namespace ostrel::log {
namespace {
std::mutex g_mutex;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto now = floor<microseconds>(system_clock::now());
  nlohmann::ordered_json line;
  line["ts"] = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
  line["level"] = level_name(level);
  line["module"] = target;
  line["msg"] = message;
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lk(g_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void flush() { std::fflush(stdout); }

}  // namespace ostrel::log
