// Sections: the JSON answer; resolve and metadata; the file-name stem; downloads.
#include "video_stream/ytdlp.h"

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "json/json.h"
#include "platform/process.h"
#include "tool_args/tool_args.h"
#include "util/ascii.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/utf8.h"
#include "video_stream/log_target.h"
#include "video_stream/projection.h"

namespace ostrel::video_stream {
namespace fs = std::filesystem;

namespace {

// No proxy exception of this process's environment reaches yt-dlp (nor the ffmpeg it starts),
// so that every host goes through the egress filter.
std::vector<std::pair<std::string, std::string>> ytdlp_environment() {
  return tool_args::through_egress_env();
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(util::trim_white(util::lossy_utf8(bytes)));
}

// The trimmed, non-blank lines of a text from the last towards the first, until `take` accepts
// one; that line, or empty.
template <class Take>
std::string find_line_from_last(std::string_view text, Take&& take) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find_last_of('\n');
    const std::string_view line = util::trim_white(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    if (!line.empty() && take(line)) return std::string(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return {};
}

// The last non-blank line of a program's output, trimmed.
std::string last_line(std::string_view bytes) {
  return find_line_from_last(util::lossy_utf8(bytes), [](std::string_view) { return true; });
}

bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only web addresses reach the decoders: a file path, "file:" or any other protocol that
// yt-dlp (or a page it read) hands back is refused.
bool is_web_address(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return util::ascii_iequals(scheme, "http") || util::ascii_iequals(scheme, "https");
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The non-empty `url` of a format object.
std::optional<std::string> format_url(const nlohmann::json& format) {
  if (!format.is_object()) return std::nullopt;
  auto url = text_member(format, "url");
  if (!url || url->empty()) return std::nullopt;
  return url;
}

}  // namespace

// ---- The JSON answer ----------------------------------------------------------------------------

std::optional<ResolvedStream> parse_resolved_stream(std::string_view json_text) {
  auto root = json::parse_value(util::lossy_utf8(json_text));
  if (!root) {
    log::error(kTarget, "yt-dlp JSON parse error: {}", root.error().to_string());
    return std::nullopt;
  }
  if (!root->is_object()) return std::nullopt;
  ResolvedStream stream;
  const nlohmann::json* chosen = &*root;
  const auto formats = root->find("requested_formats");
  if (formats != root->end() && formats->is_array()) {
    if (formats->empty()) return std::nullopt;
    auto video = format_url((*formats)[0]);
    if (!video) return std::nullopt;
    stream.video_url = std::move(*video);
    if (formats->size() >= 2) stream.audio_url = format_url((*formats)[1]);
    chosen = &(*formats)[0];
  } else {
    auto video = format_url(*root);
    if (!video) return std::nullopt;
    stream.video_url = std::move(*video);
  }
  stream.format_note = text_member(*chosen, "format_note");
  stream.format_id = text_member(*chosen, "format_id").value_or("");
  stream.stereo_layout = text_member(*chosen, "stereo_layout");
  if (!is_web_address(stream.video_url) || (stream.audio_url && !is_web_address(*stream.audio_url))) {
    log::error(kTarget, "yt-dlp gave a stream address that is not http or https; refused");
    return std::nullopt;
  }
  return stream;
}

// ---- Resolve and metadata -------------------------------------------------------------------------

expected<void, std::string> check_stream_address(std::string_view address,
                                                 const std::vector<std::string>& resolve_overrides) {
  auto allowed = util::check_outside_address(address, resolve_overrides);
  if (!allowed) return unexpected(fmt::format("Stream address refused: {}", allowed.error()));
  return {};
}

expected<void, std::string> check_stream_addresses(const ResolvedStream& stream,
                                                   const std::vector<std::string>& resolve_overrides) {
  if (auto video = check_stream_address(stream.video_url, resolve_overrides); !video) return video;
  if (stream.audio_url) return check_stream_address(*stream.audio_url, resolve_overrides);
  return {};
}

expected<util::EgressSession, std::string> open_stream_egress(
    const std::vector<std::string>& resolve_overrides) {
  return util::EgressSession::open(resolve_overrides);
}

std::string stream_failure(const util::EgressSession& egress, std::string fallback) {
  if (const auto refused = egress.first_refusal())
    return fmt::format("Stream address refused: {}", util::egress_refusal_text(*refused));
  return fallback;
}

std::optional<ResolvedStream> resolve_stream_url(const fs::path& ytdlp, const std::string& address,
                                                 const std::string& proxy,
                                                 std::chrono::milliseconds time_limit, std::stop_token stop) {
  platform::ProcessOptions options;
  options.timeout = time_limit;
  options.extra_env = ytdlp_environment();
  options.stop = std::move(stop);
  auto run = platform::run_process(ytdlp.string(),
                                   tool_args::ytdlp_resolve(kYtdlpFormatSelector, address, proxy), options);
  if (!run) {
    log::error(kTarget, "yt-dlp failed to launch: {}", run.error());
    return std::nullopt;
  }
  if (run->stopped) return std::nullopt;
  if (run->timed_out) {
    log::error(kTarget, "yt-dlp error: no answer within {:g} s",
               std::chrono::duration<double>(time_limit).count());
    return std::nullopt;
  }
  if (!run->success()) {
    log::error(kTarget, "yt-dlp error: {}", trimmed_text(run->stderr_text));
    return std::nullopt;
  }
  auto stream = parse_resolved_stream(run->stdout_text);
  if (!stream) return std::nullopt;
  log::info(kTarget, "yt-dlp format_note={} format_id={} stereo_layout={}",
            debug_optional(stream->format_note), json::text::debug_quoted(stream->format_id),
            debug_optional(stream->stereo_layout));
  return stream;
}

void probe_ytdlp_metadata(const fs::path& ytdlp, const std::string& address, StatusCell status,
                          const std::vector<std::string>& resolve_overrides,
                          std::chrono::milliseconds time_limit, std::stop_token stop) {
  auto egress = open_stream_egress(resolve_overrides);
  if (!egress) return;
  platform::ProcessOptions options;
  options.timeout = time_limit;
  options.stop = std::move(stop);
  options.extra_env = ytdlp_environment();
  auto run =
      platform::run_process(ytdlp.string(), tool_args::ytdlp_metadata(address, egress->proxy_url()), options);
  if (!run || run->timed_out || !run->success()) return;
  auto root = json::parse_value(util::lossy_utf8(run->stdout_text));
  if (!root || !root->is_object()) return;
  std::optional<std::string> title = text_member(*root, "title");
  std::optional<double> duration;
  if (const auto d = root->find("duration"); d != root->end() && d->is_number()) duration = d->get<double>();
  bool is_live = false;
  if (const auto l = root->find("is_live"); l != root->end() && l->is_boolean()) is_live = l->get<bool>();
  status.with_write([&](VideoStatus& s) {
    if (!s.webpage_url || *s.webpage_url != address) return;
    s.title = std::move(title);
    // A page that gives no length keeps one known already: the pass cleared the length when it
    // started, so a present one was measured on this address's finished copy, which may well be
    // done before yt-dlp answers here.
    if (duration) s.duration_secs = duration;
    s.is_live = is_live;
  });
}

// ---- The file-name stem --------------------------------------------------------------------------

namespace {

// Letters and digits beyond ASCII: every code point outside the blocks of punctuation,
// symbols, spaces, controls, private use and pictographs.
bool is_other_alphanumeric(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNotAlphanumeric[] = {
      {0x80, 0xA9},       {0xAB, 0xB1},     {0xB4, 0xB4},     {0xB6, 0xB8},     {0xBB, 0xBB},
      {0xBF, 0xBF},       {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2000, 0x206F}, {0x20A0, 0x214F},
      {0x2190, 0x245F},   {0x2500, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3000, 0x3004}, {0x3008, 0x3020},
      {0x3030, 0x3030},   {0xD800, 0xF8FF}, {0xFE10, 0xFE1F}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF0F},
      {0xFF1A, 0xFF20},   {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFF0, 0xFFFF}, {0x1F000, 0x1FAFF},
      {0xE0000, 0x10FFFF}};
  for (const auto& r : kNotAlphanumeric)
    if (cp >= r.first && cp <= r.last) return false;
  return true;
}

}  // namespace

std::string download_file_stem(std::string_view address) {
  std::string_view part = address.substr(0, address.find('&'));
  if (const auto q = part.rfind('?'); q != std::string_view::npos) part = part.substr(q + 1);
  std::string stem;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < part.size() && kept < 20;) {
    const auto c = util::decode_utf8(part, i);
    if (!c) {
      ++i;
      continue;
    }
    const std::string_view seq = part.substr(i, c->length);
    i += c->length;
    const char32_t cp = c->code_point;
    const bool keep = cp < 0x80 ? (is_ascii_alnum(cp) || cp == '-' || cp == '_') : is_other_alphanumeric(cp);
    if (!keep) continue;
    // At most 20 bytes, and never part of a character.
    if (stem.size() + seq.size() > 20) break;
    stem += seq;
    ++kept;
  }
  return stem;
}

std::string download_job_name(std::string_view address, int process_id, std::uint64_t job_number) {
  const std::string stem = download_file_stem(address);
  return fmt::format("{}-{}-{}-{}", stem.empty() ? "video" : stem, util::sha256_hex(address).substr(0, 8),
                     process_id, job_number);
}

// ---- Downloads -------------------------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> next_job_number{1};

// The addresses being downloaded right now, so that no address is fetched twice at once.
class RunningDownloads {
 public:
  bool claim(const std::string& address) {
    std::lock_guard lock(mutex_);
    return addresses_.insert(address).second;
  }
  void release(const std::string& address) {
    std::lock_guard lock(mutex_);
    addresses_.erase(address);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> addresses_;
};

RunningDownloads& running_downloads() {
  static RunningDownloads downloads;
  return downloads;
}

// A file of this job: a regular file (not a link) directly in the folder, named after the job.
bool is_job_file(const fs::path& file, const fs::path& folder, std::string_view job_name) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  const fs::path parent = fs::weakly_canonical(fs::absolute(file, ec).parent_path(), ec);
  if (ec || parent != fs::weakly_canonical(fs::absolute(folder, ec), ec) || ec) return false;
  const std::string name = file.filename().string();
  return name.size() > job_name.size() + 1 && name.starts_with(job_name) && name[job_name.size()] == '.';
}

// The newest finished file of the job in the folder (not yt-dlp's ".part" and ".ytdl" leftovers).
std::optional<fs::path> newest_job_file(const fs::path& folder, std::string_view job_name) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (util::lossy_utf8(name) != name) continue;
    if (name.ends_with(".part") || name.ends_with(".ytdl")) continue;
    if (!is_job_file(entry.path(), folder, job_name)) continue;
    const auto time = fs::last_write_time(entry.path(), ec);
    if (ec) continue;
    if (!best || time > best_time) {
      best = entry.path();
      best_time = time;
    }
  }
  return best;
}

// Removes every file of the job from the folder: what a stopped yt-dlp left half-written.
void remove_job_files(const fs::path& folder, std::string_view job_name) {
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (is_job_file(it->path(), folder, job_name)) files.push_back(it->path());
  for (const auto& file : files) fs::remove(file, ec);
}

}  // namespace

expected<std::string, std::string> download_with_ytdlp(const fs::path& ytdlp, const std::string& address,
                                                       const fs::path& folder,
                                                       const std::vector<std::string>& resolve_overrides,
                                                       std::stop_token stop) {
  if (!running_downloads().claim(address))
    return unexpected(std::string("a download of this address is already running"));
  struct Release {
    const std::string& address;
    ~Release() { running_downloads().release(address); }
  } release{address};

  const std::string job_name =
      download_job_name(address, platform::current_process_id(), next_job_number.fetch_add(1));
  const fs::path output_template = folder / (job_name + ".%(ext)s");
  auto egress = open_stream_egress(resolve_overrides);
  if (!egress) return unexpected(egress.error());
  platform::ProcessOptions options;
  options.extra_env = ytdlp_environment();
  options.stop = std::move(stop);
  auto run = platform::run_process(
      ytdlp.string(),
      tool_args::ytdlp_stream_download(kYtdlpFormatSelector, output_template, address, egress->proxy_url()),
      options);
  if (!run) return unexpected(fmt::format("yt-dlp failed to launch: {}", run.error()));
  if (run->stopped) {
    remove_job_files(folder, job_name);
    return unexpected(std::string(kDownloadStopped));
  }
  if (!run->success())
    return unexpected(
        stream_failure(*egress, fmt::format("yt-dlp download error: {}", trimmed_text(run->stderr_text))));

  // yt-dlp names the finished file on its last line; an earlier line may name a part file.
  const std::string out = util::lossy_utf8(run->stdout_text);
  std::string named = find_line_from_last(
      out, [&](std::string_view line) { return is_job_file(fs::path(line), folder, job_name); });
  if (!named.empty()) return named;
  if (auto found = newest_job_file(folder, job_name)) return found->string();
  return unexpected(fmt::format("yt-dlp did not produce an output file (stdout: {}; stderr: {})",
                                last_line(run->stdout_text), last_line(run->stderr_text)));
}

}  // namespace ostrel::video_stream
