// POST /api/v1/seek: the checks against the shared state and the worker's status, the hand-over
// of the target to the worker, and the bounded watch of its position on the server thread
// (asynchronous timers: other requests go on while one seek waits). Every decision is a
// diagnostics event of "api.seek" carrying the request's seek id.
//
// Sections: texts and replies; the body; the main path; the fallback path.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "api/playback/playback.h"
#include "content/content.h"
#include "diagnostics/diagnostics.h"
#include "runtime/runtime_command.h"
#include "video_stream/video_stream.h"

namespace ostrel::api {

namespace {

using video_stream::StreamState;
using video_stream::VideoCommand;
using video_stream::VideoStatus;
using Worker = std::shared_ptr<video_stream::VideoWorkerHandle>;

constexpr auto kObserveWindow = std::chrono::milliseconds(700);
constexpr auto kObserveStep = std::chrono::milliseconds(25);
constexpr double kPlayingTolerance = 4.0;  // seconds
constexpr double kPausedTolerance = 1.0;   // seconds

constexpr std::string_view kBusyRetrying =
    "Seek queued while the playback worker is busy restarting; latest target will be retried.";
constexpr std::string_view kStillRetrying =
    "Seek queued; playback worker is still retrying the latest target.";
constexpr std::string_view kPreparing =
    "Video is still preparing seek support; try again when buffering finishes";

// Unique and increasing within the run; taken once per request whose body was read.
std::atomic<std::uint64_t> next_seek_id{1};

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

void seek_event(std::string_view event, nlohmann::json details) {
  diagnostics::record_diagnostic_event("api.seek", event, std::move(details));
}

ApiError out_of_range(double target) {
  return new_api_error(ApiErrorCode::InvalidSeek,
                       "Seek position " + seek_target_text(target) + " out of range");
}
ApiError preparing() { return new_api_error(ApiErrorCode::InvalidSeek, std::string(kPreparing)); }
ApiError image_refusal() { return new_api_error(ApiErrorCode::ImageNoSeek, "Cannot seek an image"); }

// The start of line `line` (1-based) of the text.
std::size_t line_start(std::string_view text, std::size_t line) {
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return text.size();
    pos = nl + 1;
  }
  return pos;
}

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// What the shared state tells the seek checks.
struct SeekFacts {
  bool has_ffmpeg = false;
  bool image = false;
  double runtime_duration = 0.0;  // seconds, 0 when unknown
  Worker worker;
};

boost::asio::awaitable<SeekFacts> read_seek_facts(const ApiContext& context) {
  const auto facts_of = [](const runtime::SharedState& s) {
    SeekFacts f;
    f.has_ffmpeg = s.tools.ffmpeg.has_value();
    f.image = s.current_content && s.current_content->type == content::ContentType::PanoramicImage;
    f.runtime_duration = s.playback_duration_secs;
    f.worker = s.video_worker;
    return f;
  };
  co_return co_await read_shared(context.state, facts_of);
}

nlohmann::json status_snapshot(std::uint64_t seek_id, const VideoStatus& s) {
  return {{"seek_id", seek_id},
          {"state", video_stream::stream_state_name(s.state)},
          {"position_secs", json::f64_value(s.position_secs)},
          {"duration_secs", s.duration_secs ? json::f64_value(*s.duration_secs) : nlohmann::json(nullptr)},
          {"is_live", s.is_live},
          {"temp_download_in_progress", s.temp_download_in_progress},
          {"temp_file_path", text_or_null(s.temp_file_path)},
          {"temp_file_size_bytes", s.temp_file_size_bytes},
          {"preload_format_note", text_or_null(s.preload_format_note)},
          {"preload_format_id", text_or_null(s.preload_format_id)},
          {"preload_projection_hint", text_or_null(s.preload_projection_hint)},
          {"error", text_or_null(s.error)}};
}

// The fallback path: no worker, or an idle one. The runtime loop decides what the target means.
boost::asio::awaitable<HandlerResult> queue_for_runtime(const ApiContext& context, double target) {
  const SeekFacts facts = co_await read_seek_facts(context);
  if (facts.image) co_return unexpected(image_refusal());
  if (!facts.has_ffmpeg) co_return unexpected(no_decode_support());
  const double duration = seekable_duration(facts.worker.get()).value_or(facts.runtime_duration);
  if (facts.worker) {
    const auto guarded =
        facts.worker->status.with_read([](const VideoStatus& s) -> std::optional<std::optional<std::string>> {
          if (s.state == StreamState::Idle || s.is_live || !s.duration_secs) return std::nullopt;
          return video_stream::seek_source_file(s);
        });
    if (guarded && !seek_file_present(*guarded)) co_return unexpected(preparing());
  }
  if (duration > 0.0 && target > duration) co_return unexpected(out_of_range(target));
  (void)context.commands.send(runtime::RuntimeCommand::Seek{target});
  co_return Reply(seek_response(202, "queued", target, std::nullopt, true, "Seek queued for playback."));
}

// Watches the worker's position for the window after the target was sent: the answer says
// whether it arrived near the target. A status a writer holds is skipped, never waited for.
boost::asio::awaitable<HandlerResult> observe_seek(const Worker& worker, std::uint64_t seek_id,
                                                   double target) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  std::optional<double> seen;
  while (std::chrono::steady_clock::now() - start < kObserveWindow) {
    const auto look = worker->status.try_with_read([](const VideoStatus& s) {
      return std::pair{s.position_secs, s.state};
    });
    if (look) {
      const double tolerance = look->second == StreamState::Playing ? kPlayingTolerance : kPausedTolerance;
      if (std::abs(look->first - target) <= tolerance) {
        seen = look->first;
        break;
      }
    }
    boost::asio::steady_timer pause(executor, kObserveStep);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (!seen) seen = worker->status.try_with_read([](const VideoStatus& s) { return s.position_secs; });
  if (!seen) {
    seek_event("not_observed_retrying", {{"seek_id", seek_id}, {"target_seconds", json::f64_value(target)}});
    co_return Reply(seek_response(202, "retrying", target, std::nullopt, true, kStillRetrying));
  }
  if (std::abs(*seen - target) <= kPlayingTolerance) {
    seek_event("observed_applied", {{"seek_id", seek_id},
                                    {"target_seconds", json::f64_value(target)},
                                    {"position_seconds", json::f64_value(*seen)}});
    co_return Reply(seek_response(200, "applied", target, *seen, false, "Seek applied."));
  }
  co_return Reply(seek_response(202, "retrying", target, *seen, true, kStillRetrying));
}

}  // namespace

}  // namespace ostrel::api

// ---- The seek answer -------------------------------------------------------------------------------

namespace ostrel::api {
namespace {
struct SeekAnswer {
  std::string status;
  double target_seconds = 0.0;
  std::optional<double> position_seconds;
  bool retrying = false;
  std::string message;
};
}  // namespace
}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::SeekAnswer> {
  static const Record<ostrel::api::SeekAnswer>& record() {
    using A = ostrel::api::SeekAnswer;
    static const auto r = make_record<A>("SeekAnswer", {
                                                           field<&A::status>("status"),
                                                           field<&A::target_seconds>("target_seconds"),
                                                           field<&A::position_seconds>("position_seconds"),
                                                           field<&A::retrying>("retrying"),
                                                           field<&A::message>("message"),
                                                       });
    return r;
  }
};

namespace ostrel::api {

// ---- Texts and replies ------------------------------------------------------------------------------

std::string seek_target_text(double seconds) {
  if (std::isnan(seconds)) return "NaN";
  if (std::isinf(seconds)) return seconds < 0 ? "-inf" : "inf";
  std::string text = json::text::float_display(seconds);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

Response seek_response(unsigned http_status, std::string_view status, double target_seconds,
                       std::optional<double> position_seconds, bool retrying, std::string_view message) {
  const SeekAnswer answer{std::string(status), target_seconds, position_seconds, retrying,
                          std::string(message)};
  return json_text_response(json::compact_text(json::to_text(answer)), http_status);
}

std::optional<double> seekable_duration(const video_stream::VideoWorkerHandle* worker) {
  if (!worker) return std::nullopt;
  return worker->status.with_read([](const VideoStatus& s) -> std::optional<double> {
    if (s.state == StreamState::Idle || s.is_live) return std::nullopt;
    return s.duration_secs;
  });
}

// ---- The body -----------------------------------------------------------------------------------------

expected<SeekRequest, JsonDecodeError> decode_seek_request(std::string_view text) {
  auto record = json::from_str<SeekRequest>(text);
  if (record) return std::move(*record);
  const json::Error& error = record.error();
  // The reader converts only the numbers it keeps, so a number beyond the 64-bit range can only
  // be the value of `seconds`; the error stands right after it.
  if (!error.message.starts_with("number out of range") || !error.has_position())
    return decode_json_record<SeekRequest>(text);
  const std::size_t end = std::min(text.size(), line_start(text, error.line) + error.column);
  std::size_t begin = end;
  while (begin > 0 && number_char(text[begin - 1])) --begin;
  if (begin == end) return decode_json_record<SeekRequest>(text);
  const bool negative = text[begin] == '-';
  // The rest of the body must still read: the number stands in as 0 for that check.
  std::string patched(text.substr(0, begin));
  patched += '0';
  patched += text.substr(end);
  auto rest = decode_json_record<SeekRequest>(patched);
  if (!rest) return rest;
  rest->seconds = negative ? -HUGE_VAL : HUGE_VAL;
  return rest;
}

// ---- The main path --------------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> post_seek(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<SeekRequest>(request, decode_seek_request);
  if (!body) co_return Reply(std::move(body.error()));
  const double target = body->seconds;

  diagnostics::record_heartbeat("api_seek");
  const std::uint64_t seek_id = next_seek_id.fetch_add(1);
  seek_event("request_received", {{"seek_id", seek_id}, {"target_seconds", json::f64_value(target)}});
  if (target < 0.0) {
    seek_event("reject_negative_target", {{"seek_id", seek_id}, {"target_seconds", json::f64_value(target)}});
    co_return unexpected(out_of_range(target));
  }
  // A target beyond every duration (a number too large for a 64-bit float) is never sent on.
  if (!std::isfinite(target)) {
    seek_event("reject_out_of_range",
               {{"seek_id", seek_id}, {"target_seconds", nullptr}, {"duration_secs", nullptr}});
    co_return unexpected(out_of_range(target));
  }

  const SeekFacts facts = co_await read_seek_facts(*context);
  if (!facts.has_ffmpeg) {
    seek_event("reject_no_ffmpeg", {{"seek_id", seek_id}});
    co_return unexpected(no_decode_support());
  }
  if (facts.image) {
    seek_event("reject_image_content", {{"seek_id", seek_id}});
    co_return unexpected(image_refusal());
  }
  const Worker worker = facts.worker;
  if (!worker) co_return co_await queue_for_runtime(*context, target);

  const auto status = worker->status.try_with_read([](const VideoStatus& s) { return s; });
  if (!status) {
    seek_event("worker_status_busy_queue_target",
               {{"seek_id", seek_id}, {"target_seconds", json::f64_value(target)}});
    video_stream::send_video_command(*worker, VideoCommand::Seek{target});
    co_return Reply(seek_response(202, "retrying", target, std::nullopt, true, kBusyRetrying));
  }
  if (status->state == StreamState::Idle) co_return co_await queue_for_runtime(*context, target);

  seek_event("active_worker_status", status_snapshot(seek_id, *status));
  if (status->is_live) {
    seek_event("reject_live_video", {{"seek_id", seek_id}});
    co_return unexpected(new_api_error(ApiErrorCode::InvalidSeek, "Cannot seek a live video"));
  }
  // A finished disk copy, or the local file the video plays from, is what a seek plays from.
  if (!seek_file_present(video_stream::seek_source_file(*status))) {
    seek_event("reject_seek_buffer_not_ready",
               {{"seek_id", seek_id},
                {"temp_download_in_progress", status->temp_download_in_progress},
                {"temp_file_path", text_or_null(status->temp_file_path)}});
    co_return unexpected(preparing());
  }
  if (status->duration_secs && *status->duration_secs > 0.0 && target > *status->duration_secs) {
    seek_event("reject_out_of_range", {{"seek_id", seek_id},
                                       {"target_seconds", json::f64_value(target)},
                                       {"duration_secs", json::f64_value(*status->duration_secs)}});
    co_return unexpected(out_of_range(target));
  }

  seek_event("send_worker_seek", {{"seek_id", seek_id}, {"target_seconds", json::f64_value(target)}});
  video_stream::send_video_command(*worker, VideoCommand::Seek{target});
  co_return co_await observe_seek(worker, seek_id, target);
}

}  // namespace ostrel::api
