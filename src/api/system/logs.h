// Reading the tail of the runtime's current log file, and writing the browser dashboard's own
// diagnostics into the log.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/router.h"
#include "util/log.h"

namespace ostrel::api {

// ---- Log tail --------------------------------------------------------------------------------

// The most lines one answer carries; a larger `lines` gets the last this many.
inline constexpr std::uint64_t max_log_tail_lines = 10'000;
// Client log records one peer may send per second; more are answered 429.
inline constexpr std::uint32_t client_log_max_per_second = 50;

struct LogQuery {
  std::uint64_t lines = 100;
  std::optional<std::string> level;
};

// The query of GET /api/v1/logs; the error text follows "Failed to deserialize query string: ".
[[nodiscard]] expected<LogQuery, std::string> parse_log_query(std::string_view query);

// The run log to read in `logs_dir`: the newest (by modification time) regular file named
// "runtime.log" or "runtime_*.log"; absent when the folder cannot be listed or holds none.
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& logs_dir);

// The lines of a log text without line endings (a CR before the LF is dropped; a final LF
// adds no empty line).
std::vector<std::string_view> split_log_lines(std::string_view text);

// Walks the lines from the last one backwards and yields, one at a time, the next line whose
// lower-cased text contains the lower-cased level text, until `limit` lines were given.
class filter_log_lines {
 public:
  filter_log_lines(const std::vector<std::string_view>& lines, std::optional<std::string> level,
                   std::uint64_t limit);
  std::optional<std::string> next();

 private:
  const std::vector<std::string_view>& lines_;
  std::optional<std::string> level_;
  std::uint64_t remaining_;
  std::size_t pos_;
};

// The selected lines of the newest log in `logs_dir`, in file order, at most
// max_log_tail_lines; empty when there is nothing to read (no folder, no candidate,
// unreadable, or a selected line that is not UTF-8). The file is read from its end in blocks,
// so memory follows the answer, not the file.
std::vector<std::string> read_log_tail(const std::filesystem::path& logs_dir, const LogQuery& query);

// GET /api/v1/logs. The file is read on the blocking pool, outside the shared state's lock.
boost::asio::awaitable<HandlerResult> get_logs(ApiRequest& request);

// ---- Client log ------------------------------------------------------------------------------

// At most `limit` characters, control characters other than tab and line feed replaced by a
// blank, "..." appended when the text was longer.
std::string sanitize_log_text(std::string_view text, std::size_t limit);

// The level named by a client ("error", "warn"/"warning", "debug", "trace"; anything else info).
log::Level client_log_level(std::string_view level);

// The line written for one client record; fails with the reason when the body does not have
// the record's shape.
struct ClientLogRecord {
  log::Level level = log::Level::Info;
  std::string line;
};
[[nodiscard]] expected<ClientLogRecord, std::string> client_log_record(const nlohmann::json& body);

// The log target of the dashboard's records.
inline constexpr std::string_view web_ui_log_target = "ostrel::web_ui";

// POST /api/v1/logs/client.
boost::asio::awaitable<HandlerResult> record_client_log(ApiRequest& request);

}  // namespace ostrel::api
