#include "api/system/logs.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/rate_limit.h"
#include "util/ascii.h"
#include "util/percent.h"
#include "util/text.h"
#include "util/utf8.h"

namespace ostrel::api {

namespace fs = std::filesystem;

namespace {

bool is_candidate_name(const std::string& name) {
  return name == "runtime.log" || (name.starts_with("runtime_") && name.ends_with(".log"));
}

}  // namespace

// ---- Log tail --------------------------------------------------------------------------------

expected<LogQuery, std::string> parse_log_query(std::string_view query) {
  LogQuery out;
  bool seen_lines = false, seen_level = false;
  for (auto& [key, value] : util::query_pairs(query)) {
    if (key == "lines") {
      if (seen_lines) return unexpected(std::string("duplicate field `lines`"));
      seen_lines = true;
      auto n = util::parse_query_unsigned(value);
      if (!n) return unexpected(std::move(n.error()));
      out.lines = *n;
    } else if (key == "level") {
      if (seen_level) return unexpected(std::string("duplicate field `level`"));
      seen_level = true;
      out.level = std::move(value);
    }
  }
  return out;
}

std::optional<fs::path> newest_log_file(const fs::path& logs_dir) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    std::string name;
    try {
      name = p.filename().string();
    } catch (...) {
      continue;
    }
    if (!is_candidate_name(name)) continue;
    std::error_code e2;
    if (!fs::is_regular_file(p, e2) || e2) continue;  // follows links; directories passed over
    const auto t = fs::last_write_time(p, e2);
    if (e2) continue;
    if (!best || t > best_time) {
      best = p;
      best_time = t;
    }
  }
  return best;
}

std::vector<std::string_view> split_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

filter_log_lines::filter_log_lines(const std::vector<std::string_view>& lines,
                                   std::optional<std::string> level, std::uint64_t limit)
    : lines_(lines), remaining_(limit), pos_(lines.size()) {
  if (level) level_ = util::ascii_lower(*level);
}

std::optional<std::string> filter_log_lines::next() {
  while (remaining_ > 0 && pos_ > 0) {
    const std::string_view line = lines_[--pos_];
    if (!level_ || util::ascii_lower(line).find(*level_) != std::string::npos) {
      --remaining_;
      return std::string(line);
    }
  }
  return std::nullopt;
}

std::vector<std::string> read_log_tail(const fs::path& logs_dir, const LogQuery& query) {
  std::vector<std::string> out;
  const std::uint64_t limit = std::min(query.lines, max_log_tail_lines);
  if (limit == 0) return out;
  const auto file = newest_log_file(logs_dir);
  if (!file) return out;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return out;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return out;
  const std::optional<std::string> level =
      query.level ? std::optional<std::string>(util::ascii_lower(*query.level)) : std::nullopt;

  // Lines are taken from the end: `tail` holds the start of the block after the current one,
  // up to its first line break (a line that may begin in an earlier block).
  bool bad = false;
  bool last_segment = true;  // the text after the file's last line break is a line only when not empty
  auto take = [&](std::string_view line) {
    if (last_segment) {
      last_segment = false;
      if (line.empty()) return;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (level && util::ascii_lower(line).find(*level) == std::string::npos) return;
    if (!util::is_valid_utf8(line)) {
      bad = true;
      return;
    }
    out.emplace_back(line);
  };
  constexpr std::streamoff block = 64 * 1024;
  std::string tail;
  std::string data;
  std::streamoff pos = size;
  while (pos > 0 && out.size() < limit && !bad) {
    const std::streamoff n = std::min(block, pos);
    pos -= n;
    data.resize(static_cast<std::size_t>(n));
    in.seekg(pos);
    if (!in.read(data.data(), n)) return {};
    data += tail;
    std::size_t end = data.size();
    while (end > 0 && out.size() < limit && !bad) {
      const std::size_t nl = data.rfind('\n', end - 1);
      if (nl == std::string::npos) break;
      take(std::string_view(data).substr(nl + 1, end - nl - 1));
      end = nl;
    }
    tail.assign(data, 0, end);
  }
  // The file's first line has no line break before it.
  if (pos == 0 && size > 0 && out.size() < limit && !bad) take(tail);
  if (bad) return {};
  std::reverse(out.begin(), out.end());
  return out;
}

boost::asio::awaitable<HandlerResult> get_logs(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto query = parse_log_query(request.query);
  if (!query) co_return Reply(query_rejection(query.error()));
  const fs::path logs_dir =
      context->state.with_read([](const runtime::SharedState& s) { return s.logs_dir; });
  // The file may be large: read it on the blocking pool, with no lock held.
  const LogQuery q = *query;
  // Named, not a temporary: g++ 12 destroys a capturing temporary inside a co_await twice.
  const auto read_tail = [&logs_dir, &q] { return read_log_tail(logs_dir, q); };
  std::vector<std::string> lines = co_await run_blocking(read_tail);
  nlohmann::json body{{"lines", std::move(lines)}};
  co_return Reply(json_response(body));
}

// ---- Client log ------------------------------------------------------------------------------

std::string sanitize_log_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t walked = 0, i = 0;
  while (i < text.size() && walked < limit) {
    // The text came out of the JSON reader, so it is valid UTF-8; a stray byte would be a blank.
    const auto c = util::decode_utf8(text, i);
    const std::size_t n = c ? c->length : 1;
    const std::uint32_t cp = c ? c->code_point : 0;
    if (cp == 9 || cp == 10 || (cp >= 32 && cp <= 126) || cp >= 160) {
      out.append(text.substr(i, n));
    } else {
      out += ' ';
    }
    ++walked;
    i += n;
  }
  if (i < text.size()) out += "...";
  return out;
}

log::Level client_log_level(std::string_view level) {
  const std::string l = util::ascii_lower(level);
  if (l == "error") return log::Level::Error;
  if (l == "warn" || l == "warning") return log::Level::Warn;
  if (l == "debug") return log::Level::Debug;
  if (l == "trace") return log::Level::Trace;
  return log::Level::Info;
}

expected<ClientLogRecord, std::string> client_log_record(const nlohmann::json& body) {
  if (!body.is_object()) return unexpected(std::string("invalid type: expected struct ClientLogRequest"));
  const auto text = [&](const char* name) -> expected<std::string, std::string> {
    auto it = body.find(name);
    if (it == body.end() || it->is_null()) return std::string();
    if (!it->is_string()) return unexpected(fmt::format("invalid type for `{}`: expected a string", name));
    return std::string(trim_unicode(it->get_ref<const std::string&>()));
  };
  std::string fields[7];
  const char* names[7] = {"level", "source", "context", "message", "url", "user_agent", ""};
  for (int k = 0; k < 6; ++k) {
    auto v = text(names[k]);
    if (!v) return unexpected(std::move(v.error()));
    fields[k] = std::move(*v);
  }
  std::uint64_t sequence = 0;
  if (auto it = body.find("sequence"); it != body.end() && !it->is_null()) {
    if (!it->is_number_unsigned())
      return unexpected(std::string("invalid type for `sequence`: expected u64"));
    sequence = it->get<std::uint64_t>();
  }
  double timestamp_ms = 0.0;
  if (auto it = body.find("timestamp_ms"); it != body.end() && !it->is_null()) {
    if (!it->is_number()) return unexpected(std::string("invalid type for `timestamp_ms`: expected f64"));
    timestamp_ms = it->get<double>();
  }
  std::string details;
  if (auto it = body.find("details"); it != body.end() && !it->is_null())
    details = sanitize_log_text(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 2200);

  ClientLogRecord record;
  record.level = client_log_level(fields[0]);
  record.line =
      fmt::format("web_ui_log seq={} ts_ms={:.3f} source={} context={} message={} details={} url={} ua={}",
                  sequence, timestamp_ms, sanitize_log_text(fields[1], 48), sanitize_log_text(fields[2], 160),
                  sanitize_log_text(fields[3], 1200), details, sanitize_log_text(fields[4], 300),
                  sanitize_log_text(fields[5], 240));
  return record;
}

boost::asio::awaitable<HandlerResult> record_client_log(ApiRequest& request) {
  // A page stuck in a loop (or a flood) fills the log: each peer gets a budget per second.
  static PeerRateLimit per_peer(client_log_max_per_second);
  const auto peer = request.peer ? request.peer->address : boost::asio::ip::address();
  if (!per_peer.allow(peer)) {
    co_return Reply(rate_limited_response(std::chrono::seconds(1), "Too many client log records; slow down"));
  }
  auto body = co_await read_json_value(request);
  if (!body) co_return Reply(std::move(body.error()));
  auto record = client_log_record(*body);
  if (!record) co_return Reply(json_data_rejection(record.error()));
  if (log::enabled(record->level, web_ui_log_target))
    log::write(record->level, web_ui_log_target, record->line);
  co_return Reply(json_response(nlohmann::json{{"accepted", true}}));
}

}  // namespace ostrel::api
