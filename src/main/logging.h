// Start-up of logging: the log folder's housekeeping, the run's new log file and the logger's
// sinks and filter.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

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

// Installs the file sink (capped at log_max_size_mb, 0 = no cap) and the filter: the variable
// OSTREL_LOG when set (directives "level", "module", "module=level"), else log_level. Called
// once; later calls are refused (false).
bool init_logger(const LogFile& file, const std::string& log_level, std::uint32_t log_max_size_mb);

}  // namespace ostrel::runtime
