// Start-up of logging: the log folder's housekeeping, the run's new log file and the logger's
// sinks and filter.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "util/log.h"

namespace ostrel::runtime {

struct LogFile {
  std::FILE* file = nullptr;  // opened for appending; owned by the logger once installed
  std::filesystem::path path;
};

// logs/runtime_%Y%m%d_%H%M%S.log from the local time `when`.
std::filesystem::path log_file_path(const std::filesystem::path& logs_dir,
                                    std::chrono::system_clock::time_point when);

// Removes old files (the count limit keeps the log_max_files - 1 newest ".log" files; the age
// limit removes every file older than seven days), then opens the run's new log file. Every
// failure but the last is ignored; a file that cannot be opened stops the process
// ("Failed to open log file").
LogFile prepare_log_folder(const std::filesystem::path& logs_dir, std::uint32_t log_max_files,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The next log file once `full_file` is full: the count limit is applied first (keeping the
// log_max_files - 1 newest ".log" files, the full one among them), then
// logs/runtime_%Y%m%d_%H%M%S.log is opened (with "_<n>" added when a file of that second
// exists). A null file when it cannot be opened. Logs nothing: the logger calls it under its
// own lock.
LogFile roll_log_file(const std::filesystem::path& full_file, std::uint32_t log_max_files,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The logger's rollover for a run that started with `first_file`: each call rolls the file
// that is current then.
log::RolloverFn log_rollover(const std::filesystem::path& first_file, std::uint32_t log_max_files);

// Installs the file sink and the filter: the variable OSTREL_LOG when set (directives "level",
// "module", "module=level"), else log_level. Each file is capped at log_max_size_mb (0 = no
// cap); a full file rolls over to a new one (roll_log_file). Called once; later calls are
// refused (false).
bool init_logger(const LogFile& file, const std::string& log_level, std::uint32_t log_max_size_mb,
                 std::uint32_t log_max_files);

}  // namespace ostrel::runtime
