#include "main/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/env.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::runtime {
namespace fs = std::filesystem;

namespace {
constexpr auto kMaxLogAge = std::chrono::seconds(604800);  // seven days

struct Entry {
  fs::path path;
  fs::file_time_type mtime;
};
}  // namespace

fs::path log_file_path(const fs::path& logs_dir, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  return logs_dir / fmt::format("runtime_{:%Y%m%d_%H%M%S}.log", fmt::localtime(t));
}

LogFile prepare_log_folder(const fs::path& logs_dir, std::uint32_t log_max_files,
                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);

  // Count limit: the newest log_max_files - 1 ".log" files stay, so that with the new one
  // there are log_max_files.
  {
    std::vector<Entry> logs;
    for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".log") continue;  // ".log" alone is a name without an extension
      std::error_code tec;
      auto mtime = it->last_write_time(tec);
      if (tec) continue;
      logs.push_back({p, mtime});
    }
    std::stable_sort(logs.begin(), logs.end(),
                     [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
    const std::size_t keep = log_max_files == 0 ? 0 : log_max_files - 1;
    for (std::size_t i = keep; i < logs.size(); ++i) {
      std::error_code rec;
      fs::remove(logs[i].path, rec);
    }
  }

  // Age limit: every file older than seven days, whatever its name; folders stay.
  {
    ec.clear();
    const auto cutoff =
        fs::file_time_type::clock::now() - kMaxLogAge -
        std::chrono::duration_cast<fs::file_time_type::duration>(std::chrono::system_clock::now() - now);
    for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      if (it->is_directory(sec)) continue;
      auto mtime = it->last_write_time(sec);
      if (sec || mtime >= cutoff) continue;
      fs::remove(it->path(), sec);
    }
  }

  LogFile out;
  out.path = log_file_path(logs_dir, now);
  out.file = std::fopen(out.path.c_str(), "ab");
  if (!out.file) panic(fmt::format("Failed to open log file: {} (os error {})", std::strerror(errno), errno));
  return out;
}

bool init_logger(const LogFile& file, const std::string& log_level, std::uint32_t log_max_size_mb) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  log::set_file_sink(file.file, static_cast<std::uint64_t>(log_max_size_mb) * 1024u * 1024u);
  if (auto env = platform::get_env("OSTREL_LOG"))
    log::set_filter(*env);
  else
    log::set_filter(log_level);
  return true;
}

}  // namespace ostrel::runtime
