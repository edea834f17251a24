// YouTube search through yt-dlp: the query variants and their results-page addresses, one
// process per variant read line by line on reader threads, the collector that turns the lines
// into de-duplicated results for its sink, and the blocking form the control API waits on.
//
// Sections: text and addresses, the result record, processes and readers, the collector, the
// API task.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "json/nesting.h"
#include "media_pipeline/media_pipeline.h"
#include "platform/process.h"
#include "tool_args/tool_args.h"
#include "util/ascii.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/percent.h"
#include "util/text.h"

namespace ostrel::media_pipeline {

namespace {

// The search logs beside the video streams, as the operators know it.
constexpr std::string_view kSearchLogTarget = "ostrel_runtime::video_stream";
// The site's filter for 360-degree videos, already percent-encoded twice.
constexpr std::string_view kSearchFilter = "&sp=EgJ4AQ%253D%253D";
constexpr std::size_t kSearchReadBufferBytes = 8192;
constexpr std::size_t kMaxApiSearchLimit = 50;

}  // namespace

// ---- Text and addresses -----------------------------------------------------------------------------

void push_query_variant(std::vector<std::string>& variants, std::string candidate) {
  const std::string key = unicode_lower(trim_unicode(candidate));
  if (key.empty()) return;
  // Stored variants are compared untrimmed: " 360" and "360 " both stay.
  for (const std::string& stored : variants)
    if (unicode_lower(stored) == key) return;
  variants.push_back(std::move(candidate));
}

std::vector<std::string> build_query_variants(std::string_view query) {
  const std::string q(query);
  const std::string lower = unicode_lower(q);
  if (lower.find("360") != std::string::npos) return {q};
  std::vector<std::string> out;
  push_query_variant(out, q);
  if (lower.find("vr") != std::string::npos) return out;
  push_query_variant(out, q + " 360");
  push_query_variant(out, "360 " + q);
  push_query_variant(out, q + " 360 video");
  push_query_variant(out, q + " vr 360");
  push_query_variant(out, "virtual " + q + " 360");
  push_query_variant(out, q + " virtual reality 360");
  return out;
}

std::string youtube_search_url(std::string_view variant, std::string_view web_host) {
  return fmt::format("https://{}/results?search_query={}{}", web_host,
                     util::percent_encode(trim_unicode(variant)), kSearchFilter);
}

std::string youtube_watch_url(std::string_view video_id, std::string_view web_host) {
  return fmt::format("https://{}/watch?v={}", web_host, util::percent_encode(video_id));
}

// ---- The result record ------------------------------------------------------------------------------

nlohmann::json youtube_result_value(const YoutubeSearchResult& result) {
  nlohmann::json out = nlohmann::json::object();
  out["video_id"] = result.video_id;
  out["title"] = result.title;
  if (result.duration_secs) out["duration_secs"] = *result.duration_secs;
  if (result.view_count) out["view_count"] = *result.view_count;
  if (result.uploader) out["uploader"] = *result.uploader;
  if (result.is_live) out["is_live"] = true;
  return out;
}

std::optional<YoutubeSearchResult> parse_youtube_search_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto id = entry.find("id");
  if (id == entry.end() || !id->is_string()) return std::nullopt;
  YoutubeSearchResult r;
  r.video_id = id->get<std::string>();
  const auto title = entry.find("title");
  r.title = title != entry.end() && title->is_string() ? title->get<std::string>() : std::string("Unknown");
  if (const auto d = entry.find("duration"); d != entry.end() && d->is_number()) {
    const double seconds = d->get<double>();
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    r.duration_secs = seconds <= 0.0    ? 0u
                      : seconds >= kMax ? std::numeric_limits<std::uint32_t>::max()
                                        : static_cast<std::uint32_t>(std::trunc(seconds));
  }
  if (const auto v = entry.find("view_count"); v != entry.end()) {
    if (v->is_number_unsigned()) {
      r.view_count = v->get<std::uint64_t>();
    } else if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      r.view_count = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  for (const char* key : {"uploader", "channel"}) {
    if (const auto u = entry.find(key); u != entry.end() && u->is_string()) {
      r.uploader = u->get<std::string>();
      break;
    }
  }
  if (const auto live = entry.find("is_live"); live != entry.end() && live->is_boolean())
    r.is_live = live->get<bool>();
  return r;
}

// ---- Processes and readers ------------------------------------------------------------------------

namespace {

// What the readers tell the collector: one JSON value of a process's output, the end of one
// process's output, or (from the stop token) that the search is called off.
struct SearchLineEnd {};
struct SearchLineStop {};
using SearchLine = std::variant<nlohmann::json, SearchLineEnd, SearchLineStop>;
using SearchLineChannel = Channel<SearchLine>;

// Body of a reader thread: the process's output line by line, each JSON value to the collector,
// until the output ends, a read fails, a line is not UTF-8 or the collector has gone; then the
// end notice.
void read_json_lines(platform::PipeReader pipe, const SearchLineChannel::Sender& lines) {
  std::vector<std::uint8_t> buffer(kSearchReadBufferBytes);
  std::string pending;
  // False when reading must stop (the line is not UTF-8, or the collector has gone).
  const auto take_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!util::is_valid_utf8(line)) return false;
    const std::string_view trimmed = trim_unicode(line);
    if (trimmed.empty()) return true;
    if (!json::check_nesting(trimmed)) return true;  // a line nested too deeply to be a result
    nlohmann::json value = nlohmann::json::parse(trimmed, nullptr, false);
    if (value.is_discarded()) return true;  // progress text, warnings: skipped
    return lines.send(std::move(value));
  };
  bool go_on = true;
  while (go_on) {
    auto got = pipe.read_some(buffer);  // an interrupted read is retried inside
    if (!got || *got == 0) break;
    pending.append(reinterpret_cast<const char*>(buffer.data()), *got);
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      go_on = take_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
      if (!go_on) break;
    }
    pending.erase(0, start);
  }
  if (go_on && !pending.empty()) (void)take_line(pending);  // the last line may lack its "\n"
  pipe.close();
  (void)lines.send(SearchLineEnd{});
}

// Starts yt-dlp on one results page with its output read by a reader thread of its own; none
// (after the error line) when it cannot be started. The child leads a process group so that its
// kill also ends whatever it started, and the reader's pipe closes with it.
std::optional<platform::ChildProcess> spawn_youtube_search_process(const std::filesystem::path& ytdlp,
                                                                   const std::string& url,
                                                                   const SearchLineChannel::Sender& lines) {
  platform::SpawnOptions options;
  options.discard_stderr = true;
  options.own_process_group = true;
  auto piped = platform::ChildProcess::spawn_piped(ytdlp.string(), tool_args::ytdlp_search(url), options);
  if (!piped) {
    log::error(kSearchLogTarget, "yt-dlp spawn failed: {}", piped.error());
    return std::nullopt;
  }
  try {
    std::thread([pipe = std::move(piped->stdout_pipe), lines]() mutable {
      run_guarded("yt-dlp-search-read", [&] { read_json_lines(std::move(pipe), lines); });
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kSearchLogTarget, "yt-dlp spawn failed: no reader thread: {}", e.what());
    piped->process.kill();
    while (!piped->process.wait_for(std::chrono::hours(1))) {
    }
    return std::nullopt;
  }
  return std::move(piped->process);
}

// ["ocean", "ocean 360"]: the variants as the time-out line names them.
std::string quoted_list(const std::vector<std::string>& variants) {
  std::string out = "[";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(variants[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out + "]";
}

}  // namespace

// ---- The collector ----------------------------------------------------------------------------------

void run_youtube_search(YoutubeSearchJob job) {
  const std::vector<std::string> variants = build_query_variants(job.query);
  auto [lines_tx, lines_rx] = SearchLineChannel::create();
  std::vector<platform::ChildProcess> children;
  for (const std::string& variant : variants) {
    if (auto child =
            spawn_youtube_search_process(job.ytdlp_path, youtube_search_url(variant, job.web_host), lines_tx))
      children.push_back(std::move(*child));
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (!children.empty() && job.stop.stop_possible())
    on_stop.emplace(job.stop, std::function<void()>([tx = lines_tx] { (void)tx.send(SearchLineStop{}); }));
  lines_tx = SearchLineChannel::Sender();  // the channel closes once every reader has gone

  std::size_t remaining = children.size(), delivered = 0;
  bool have_first = false;
  while (remaining > 0) {
    auto message = lines_rx.recv_for(have_first ? job.timings.more : job.timings.first);
    if (!message) {
      if (lines_rx.closed()) break;
      log::info(kSearchLogTarget, "YouTube parallel search timed out waiting for {} results for {}",
                have_first ? "more" : "first", quoted_list(variants));
      break;
    }
    if (std::holds_alternative<SearchLineStop>(*message)) break;
    if (std::holds_alternative<SearchLineEnd>(*message)) {
      if (remaining >= 2) {
        --remaining;
        continue;
      }
      break;  // the last process has finished
    }
    auto result = parse_youtube_search_entry(std::get<nlohmann::json>(*message));
    if (!result || !job.excluded_ids.insert(result->video_id).second) continue;
    if (job.sink.deliver) job.sink.deliver(std::move(*result));
    ++delivered;
    have_first = true;
    if (delivered >= std::max<std::size_t>(job.limit, 1)) break;
  }
  on_stop.reset();

  // Every process ends now, finished or not, and is reaped; the readers end with their pipes.
  for (platform::ChildProcess& child : children) {
    child.kill();
    while (!child.wait_for(std::chrono::hours(1))) {
    }
  }
  children.clear();
  log::info(kSearchLogTarget, "YouTube search done: {} 360° results found", delivered);
  if (job.sink.done) job.sink.done();
}

// ---- The API task -----------------------------------------------------------------------------------

std::vector<YoutubeSearchResult> youtube_parallel_search_task(
    const std::filesystem::path& ytdlp, std::string_view query, std::set<std::string> excluded_ids,
    std::size_t limit, std::string web_host, std::stop_token stop, YoutubeSearchTimings timings) {
  limit = std::clamp<std::size_t>(limit, 1, kMaxApiSearchLimit);
  // A result, or the end of the search (also sent when the caller is stopped).
  using Message = std::optional<YoutubeSearchResult>;
  auto channel = Channel<Message>::create();
  Channel<Message>::Sender tx = std::move(channel.first);
  Channel<Message>::Receiver rx = std::move(channel.second);

  YoutubeSearchJob job;
  job.query = std::string(trim_unicode(query));
  job.excluded_ids = std::move(excluded_ids);
  job.ytdlp_path = ytdlp;
  job.limit = limit;
  job.web_host = std::move(web_host);
  job.timings = timings;
  job.stop = stop;
  job.sink.deliver = [tx](YoutubeSearchResult r) { (void)tx.send(std::move(r)); };
  job.sink.done = [tx] { (void)tx.send(std::nullopt); };
  // The end is also marked when the search thread ends without reaching its own (a panic), so
  // that this wait never outlives the search.
  std::thread([job = std::move(job), tx]() mutable {
    run_guarded("youtube-search", [&] { run_youtube_search(std::move(job)); });
    (void)tx.send(std::nullopt);
  }).detach();
  std::stop_callback wake(stop, [tx] { (void)tx.send(std::nullopt); });
  tx = Channel<Message>::Sender();

  std::vector<YoutubeSearchResult> out;
  for (;;) {
    auto message = rx.recv_for(std::chrono::hours(1));
    if (!message) {
      if (rx.closed()) break;
      continue;
    }
    if (!*message) break;
    // At the limit the search stops by itself and ends its processes before its end mark, so
    // waiting for that mark answers with every process gone.
    out.push_back(std::move(**message));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace ostrel::media_pipeline
