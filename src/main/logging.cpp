#include "main/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/env.h"
#include "platform/fs.h"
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

namespace {

// The count limit: the newest `keep` ".log" files stay, every older one is deleted. `newest`,
// when given, counts as the newest whatever its time says (files written within one tick of
// the clock share their time).
void keep_newest_logs(const fs::path& logs_dir, std::size_t keep, const fs::path& newest = {}) {
  std::error_code ec;
  std::vector<Entry> logs;
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".log") continue;  // ".log" alone is a name without an extension
    std::error_code tec;
    auto mtime = it->last_write_time(tec);
    if (tec) continue;
    if (!newest.empty() && p == newest) mtime = fs::file_time_type::max();
    logs.push_back({p, mtime});
  }
  std::stable_sort(logs.begin(), logs.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (std::size_t i = keep; i < logs.size(); ++i) {
    std::error_code rec;
    fs::remove(logs[i].path, rec);
  }
}

std::size_t keep_before_new_file(std::uint32_t log_max_files) {
  return log_max_files == 0 ? 0 : log_max_files - 1;
}

}  // namespace

LogFile prepare_log_folder(const fs::path& logs_dir, std::uint32_t log_max_files,
                           std::chrono::system_clock::time_point now) {
  std::error_code ec;
  (void)platform::create_owner_only_directories(logs_dir);

  // Count limit: the newest log_max_files - 1 ".log" files stay, so that with the new one
  // there are log_max_files.
  keep_newest_logs(logs_dir, keep_before_new_file(log_max_files));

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
  out.file = platform::open_owner_only_for_append(out.path);
  if (!out.file) panic(fmt::format("Failed to open log file: {} (os error {})", std::strerror(errno), errno));
  return out;
}

LogFile roll_log_file(const fs::path& full_file, std::uint32_t log_max_files,
                      std::chrono::system_clock::time_point now) {
  const fs::path logs_dir = full_file.parent_path();
  // The full file is the newest, so it is kept unless log_max_files is 1 or 0.
  keep_newest_logs(logs_dir, keep_before_new_file(log_max_files), full_file);
  // A file of the same second (the start's, or an earlier rollover's) is never appended to:
  // the new one takes the next free "_<n>".
  LogFile out;
  out.path = log_file_path(logs_dir, now);
  const std::string stem = out.path.stem().string();
  std::error_code ec;
  for (int n = 1; fs::exists(out.path, ec) && n < 1000; ++n)
    out.path = logs_dir / fmt::format("{}_{}.log", stem, n);
  out.file = platform::open_owner_only_for_append(out.path);
  return out;
}

log::RolloverFn log_rollover(const fs::path& first_file, std::uint32_t log_max_files) {
  // The logger calls this under its lock, one call at a time.
  return [current = first_file, log_max_files]() mutable {
    LogFile next = roll_log_file(current, log_max_files);
    if (next.file) current = next.path;
    return log::NextLogFile{next.file, next.path.string()};
  };
}

bool init_logger(const LogFile& file, const std::string& log_level, std::uint32_t log_max_size_mb,
                 std::uint32_t log_max_files) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  log::set_file_sink(file.file, static_cast<std::uint64_t>(log_max_size_mb) * 1024u * 1024u,
                     log_rollover(file.path, log_max_files));
  if (auto env = platform::get_env("OSTREL_LOG"))
    log::set_filter(*env);
  else
    log::set_filter(log_level);
  return true;
}

}  // namespace ostrel::runtime
