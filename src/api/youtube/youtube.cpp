// Sections: the error envelope, the search, stream, preload and stop, the download route, the
// request records.
#include "api/youtube/youtube.h"

#include <exception>
#include <set>

#include <nlohmann/json.hpp>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/shared_read.h"
#include "api/youtube/media.h"
#include "media_pipeline/media_pipeline.h"
#include "util/percent.h"
#include "util/text.h"

namespace ostrel::api {

// ---- The error envelope ---------------------------------------------------------------------------

Response youtube_error(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = code;
  inner["message"] = message;
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(inner);
  return json_response(body, status);
}

Response youtube_tool_not_found() { return youtube_error(503, "TOOL_NOT_FOUND", "yt-dlp not available"); }

Response missing_tools_message(bool ytdlp_missing, bool ffmpeg_missing) {
  std::string names;
  if (ytdlp_missing) names = "yt-dlp";
  if (ffmpeg_missing) names += names.empty() ? "ffmpeg" : " and ffmpeg";
  return youtube_error(503, "TOOL_NOT_FOUND", names + " not available");
}

// ---- Search, stream, preload and stop ----------------------------------------------------------

namespace {

constexpr std::uint64_t kDefaultYoutubeSearchLimit = 10;
constexpr std::uint64_t kMaxYoutubeSearchLimit = 50;

struct YoutubeSearchQuery {
  std::string q;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> exclude_ids;
};

// The query as the query reader takes it: "q" required, "limit" an unsigned integer, no known
// key twice, other keys ignored; the error follows "Failed to deserialize query string: ".
expected<YoutubeSearchQuery, std::string> parse_youtube_search_query(std::string_view query) {
  YoutubeSearchQuery out;
  bool seen_q = false;
  for (auto& [key, value] : util::query_pairs(query)) {
    if (key != "q" && key != "limit" && key != "exclude_ids") continue;
    if ((key == "q" && seen_q) || (key == "limit" && out.limit) || (key == "exclude_ids" && out.exclude_ids))
      return unexpected("duplicate field `" + key + "`");
    if (key != "limit" && !util::is_valid_utf8(value)) return unexpected("invalid UTF-8 in `" + key + "`");
    if (key == "q") {
      seen_q = true;
      out.q = std::move(value);
    } else if (key == "limit") {
      auto n = util::parse_query_unsigned(value);
      if (!n) return unexpected(std::move(n.error()));
      out.limit = *n;
    } else {
      out.exclude_ids = std::move(value);
    }
  }
  if (!seen_q) return unexpected(std::string("missing field `q`"));
  return out;
}

// The ids of "a, ,B": each piece between commas without its blanks, empty pieces skipped.
std::set<std::string> excluded_id_set(const std::optional<std::string>& text) {
  std::set<std::string> out;
  if (!text) return out;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

struct ToolCopy {
  std::optional<std::filesystem::path> ytdlp, ffmpeg;
  std::string web_host;
};

ToolCopy tools_of(const runtime::SharedState& s) {
  return ToolCopy{s.tools.ytdlp, s.tools.ffmpeg, config::youtube_web_host_of(s.config)};
}

Response status_answer(std::string_view status, unsigned code) {
  return json_response(nlohmann::json{{"status", status}}, code);
}

// Stream and preload: the body, both tools, the address, the command, the answer at once.
template <class Command>
boost::asio::awaitable<HandlerResult> queue_youtube_play(ApiRequest& request, std::string_view status) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<StreamRequest>(request, decode_json_record<StreamRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  const ToolCopy tools = co_await read_shared(context->state, tools_of);
  if (!tools.ytdlp || !tools.ffmpeg) co_return Reply(missing_tools_message(!tools.ytdlp, !tools.ffmpeg));
  std::string address = stream_address(body->url, tools.web_host);
  if (auto allowed = co_await check_outside_program_address(*context, address); !allowed)
    co_return unexpected(std::move(allowed.error()));
  (void)context->commands.send(Command{std::move(address)});  // a gone loop drops it
  co_return Reply(status_answer(status, 202));
}

}  // namespace

std::string stream_address(const std::string& url, std::string_view web_host) {
  if (url.find('/') != std::string::npos || (url.size() >= 4 && url.starts_with("http"))) return url;
  return "https://" + std::string(web_host) + "/watch?v=" + url;
}

boost::asio::awaitable<HandlerResult> get_youtube_search(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto query = parse_youtube_search_query(request.query);
  if (!query) co_return Reply(query_rejection(query.error()));
  const ToolCopy tools = co_await read_shared(context->state, tools_of);
  if (!tools.ytdlp) co_return Reply(youtube_tool_not_found());
  const std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      query->limit.value_or(kDefaultYoutubeSearchLimit), 1, kMaxYoutubeSearchLimit));
  // A search may wait on yt-dlp for many seconds: it waits among the long outside transfers, so
  // that it never holds up the short file work, and a server stop ends it at once.
  auto search = [ytdlp = *tools.ytdlp, q = std::move(query->q),
                 excluded = excluded_id_set(query->exclude_ids), limit,
                 host = tools.web_host](std::stop_token stop) mutable {
    return media_pipeline::youtube_parallel_search_task(ytdlp, q, std::move(excluded), limit, host,
                                                        std::move(stop));
  };
  std::vector<media_pipeline::YoutubeSearchResult> results;
  std::string failure;
  try {
    results = co_await run_transfer(std::move(search));
  } catch (const std::exception& e) {
    failure = e.what();
    if (failure.empty()) failure = "search task failed";
  }
  if (!failure.empty()) co_return Reply(youtube_error(500, "SEARCH_FAILED", failure));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : results) list.push_back(media_pipeline::youtube_result_value(r));
  nlohmann::json body = nlohmann::json::object();
  body["count"] = results.size();
  body["results"] = std::move(list);
  co_return Reply(json_response(body));
}

boost::asio::awaitable<HandlerResult> post_youtube_stream(ApiRequest& request) {
  return queue_youtube_play<runtime::RuntimeCommand::StreamYoutube>(request, "streaming_started");
}

boost::asio::awaitable<HandlerResult> post_youtube_preload(ApiRequest& request) {
  return queue_youtube_play<runtime::RuntimeCommand::PreloadVideo>(request, "preloading");
}

boost::asio::awaitable<HandlerResult> post_youtube_stop(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  (void)context->commands.send(runtime::RuntimeCommand::StopYoutube{});
  co_return Reply(status_answer("stopped", 200));
}

// ---- The download route -----------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> post_youtube_download(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body =
      co_await read_json_body<YoutubeDownloadRequest>(request, decode_json_record<YoutubeDownloadRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  if (!is_http_address(body->url)) co_return unexpected(invalid_download_url());
  if (auto allowed = co_await check_outside_program_address(*context, body->url); !allowed)
    co_return unexpected(std::move(allowed.error()));
  auto job = start_download_job(*context, body->url, body->quality.value_or("best"), body->loop,
                                DownloadFolder::Media);
  if (!job) co_return Reply(youtube_tool_not_found());
  co_return Reply(json_response(media_pipeline::download_job_value(*job), 202));
}

}  // namespace ostrel::api

// ---- The request records --------------------------------------------------------------------------

const ostrel::json::Record<ostrel::api::StreamRequest>&
ostrel::json::Describe<ostrel::api::StreamRequest>::record() {
  using R = ostrel::api::StreamRequest;
  static const auto r = make_record<R>("StreamRequest", {field<&R::url>("url")});
  return r;
}

const ostrel::json::Record<ostrel::api::YoutubeDownloadRequest>&
ostrel::json::Describe<ostrel::api::YoutubeDownloadRequest>::record() {
  using R = ostrel::api::YoutubeDownloadRequest;
  static const auto r = make_record<R>(
      "DownloadRequest",
      {field<&R::url>("url"), field<&R::quality>("quality", defaulted), field<&R::loop>("loop", defaulted)});
  return r;
}
