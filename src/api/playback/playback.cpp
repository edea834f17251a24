// Sections: the playback state and its text; the command routes; the state route; record
// descriptions. Seeking is in playback_seek.cpp.
#include "api/playback/playback.h"

#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "content/content.h"
#include "runtime/runtime_command.h"
#include "video_stream/video_stream.h"

namespace ostrel::api {

namespace {

using RC = runtime::RuntimeCommand;
using video_stream::StreamState;
using video_stream::VideoStatus;
using Worker = std::shared_ptr<video_stream::VideoWorkerHandle>;

HandlerResult send_then_no_content(const ApiContext& context, RC command) {
  (void)context.commands.send(std::move(command));
  return Reply(no_content());
}

}  // namespace

// ---- The playback state -------------------------------------------------------------------------

bool seek_file_present(const std::optional<std::string>& path) {
  if (!path) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(*path, ec);
  return !ec && std::filesystem::exists(status);
}

std::string playback_state_response_text(const PlaybackStateResponse& r) {
  return json::compact_text(json::to_text(r));
}

PlaybackStateResponse busy_playback_state() {
  PlaybackStateResponse r;
  r.state = "buffering";
  r.buffer_state = "buffering";
  return r;
}

PlaybackStateResponse runtime_playback_state(const runtime::SharedState& s) {
  PlaybackStateResponse r;
  const auto& content = s.current_content;
  r.state = !content && s.playback_state == runtime::PlaybackState::Playing
                ? "idle"
                : std::string(runtime::playback_state_name(s.playback_state));
  if (content) {
    r.title = content->title;
    r.source_url = content->source_url;
  }
  r.position_seconds = s.playback_position_secs;
  r.duration_seconds =
      content && content->duration_seconds ? *content->duration_seconds : s.playback_duration_secs;
  // The progress is of the runtime's own duration, never the item's.
  if (s.playback_duration_secs > 0.0)
    r.progress_percent = static_cast<float>(s.playback_position_secs / s.playback_duration_secs * 100.0);
  return r;
}

PlaybackStateResponse worker_playback_state(const VideoStatus& s, bool seek_file_present) {
  PlaybackStateResponse r;
  r.state = std::string(video_stream::stream_state_name(s.state));
  r.buffer_state = s.state == StreamState::Buffering ? "buffering"
                   : s.state == StreamState::Playing ? "healthy"
                                                     : "none";
  r.title = s.title;
  r.source_url = s.webpage_url;
  r.is_live = s.is_live;
  r.position_seconds = s.position_secs;
  r.duration_seconds = s.duration_secs.value_or(0.0);
  r.can_seek = !s.is_live && s.duration_secs.has_value() && seek_file_present;
  if (s.duration_secs && *s.duration_secs > 0.0)
    r.progress_percent = static_cast<float>(s.position_secs / *s.duration_secs * 100.0);
  r.audio_available = s.audio_available;
  r.volume = s.volume;
  r.is_360 = s.is_360;
  r.fps = s.fps;
  r.width = s.width;
  r.height = s.height;
  return r;
}

// ---- The command routes ---------------------------------------------------------------------------

namespace {

// What the play and pause checks read of the shared state.
struct PlaybackFacts {
  std::optional<content::ContentType> content_type;  // none without current content
  bool has_ffmpeg = false;
  bool has_ytdlp = false;
  runtime::PlaybackState playback_state = runtime::PlaybackState::Idle;
  Worker worker;
};

boost::asio::awaitable<PlaybackFacts> read_facts(const ApiContext& context) {
  const auto facts_of = [](const runtime::SharedState& s) {
    PlaybackFacts f;
    if (s.current_content) f.content_type = s.current_content->type;
    f.has_ffmpeg = s.tools.ffmpeg.has_value();
    f.has_ytdlp = s.tools.ytdlp.has_value();
    f.playback_state = s.playback_state;
    f.worker = s.video_worker;
    return f;
  };
  co_return co_await read_shared(context.state, facts_of);
}

StreamState worker_state(const Worker& worker) {
  return worker ? worker->status.with_read([](const VideoStatus& s) { return s.state; }) : StreamState::Idle;
}

bool is_image(const PlaybackFacts& f) { return f.content_type == content::ContentType::PanoramicImage; }

}  // namespace

boost::asio::awaitable<HandlerResult> post_play(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const PlaybackFacts facts = co_await read_facts(*context);
  if (!facts.content_type) {
    // A stream started without library content still answers to play.
    if (worker_state(facts.worker) != StreamState::Idle) co_return send_then_no_content(*context, RC::Play{});
    co_return unexpected(new_api_error(ApiErrorCode::NoContentLoaded, "No content loaded"));
  }
  if (*facts.content_type == content::ContentType::Video360) {
    if (!facts.has_ffmpeg)
      co_return unexpected(new_api_error(ApiErrorCode::FfmpegNotFound, "Video playback requires ffmpeg"));
    if (!facts.has_ytdlp)
      co_return unexpected(new_api_error(ApiErrorCode::YtdlpNotFound, "Video playback requires yt-dlp"));
  }
  co_return send_then_no_content(*context, RC::Play{});
}

boost::asio::awaitable<HandlerResult> post_pause(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const PlaybackFacts facts = co_await read_facts(*context);
  const StreamState stream = worker_state(facts.worker);
  if (stream == StreamState::Resolving || stream == StreamState::Buffering || stream == StreamState::Playing)
    co_return send_then_no_content(*context, RC::Pause{});
  if (facts.playback_state != runtime::PlaybackState::Playing)
    co_return unexpected(new_api_error(ApiErrorCode::NotPlaying, "Not currently playing"));
  if (is_image(facts))
    co_return unexpected(new_api_error(ApiErrorCode::ImageNoSeek, "Cannot pause an image"));
  co_return send_then_no_content(*context, RC::Pause{});
}

HandlerResult post_stop(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return send_then_no_content(*context, RC::Stop{});
}

boost::asio::awaitable<HandlerResult> post_rate(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<RateRequest>(request, decode_json_record<RateRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  const float speed = body->speed;
  if (!(speed >= 0.25f && speed <= 4.0f))
    co_return unexpected(new_api_error(ApiErrorCode::InvalidSeek, "Speed must be between 0.25 and 4.0"));
  const PlaybackFacts facts = co_await read_facts(*context);
  if (is_image(facts))
    co_return unexpected(new_api_error(ApiErrorCode::ImageNoSeek, "Cannot set rate on an image"));
  if (!facts.has_ffmpeg) co_return unexpected(no_decode_support());
  co_return send_then_no_content(*context, RC::SetRate{speed});
}

boost::asio::awaitable<HandlerResult> post_playback_volume(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<VolumeRequest>(request, decode_json_record<VolumeRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  const float volume = body->volume;
  if (!(volume >= 0.0f && volume <= 1.0f))
    co_return unexpected(new_api_error(ApiErrorCode::InvalidRequest, "Volume must be between 0.0 and 1.0"));
  co_return send_then_no_content(*context, RC::SetVolume{volume});
}

// ---- The state route ----------------------------------------------------------------------------------

boost::asio::awaitable<HandlerResult> get_playback_state(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto answer = [](const PlaybackStateResponse& r) {
    return HandlerResult(Reply(json_text_response(playback_state_response_text(r))));
  };
  // Neither lock is waited for while a writer holds it: the placeholder answers instead.
  struct First {
    Worker worker;
    bool active = false;
    std::optional<video_stream::LibraryVideo> item;  // the library video loaded, if any
  };
  const auto first = context->state.try_with_read([](const runtime::SharedState& s) {
    First f{s.video_worker, s.video_frame_active, std::nullopt};
    if (s.current_content && s.current_content->type == content::ContentType::Video360)
      f.item = video_stream::LibraryVideo{s.current_content->local_path, s.current_content->title};
    return f;
  });
  if (!first) co_return answer(busy_playback_state());
  const Worker& worker = first->worker;
  if (worker && first->active) {
    auto status = worker->status.try_with_read([](const VideoStatus& s) -> std::optional<VideoStatus> {
      if (s.state == StreamState::Idle) return std::nullopt;
      return s;
    });
    if (!status) co_return answer(busy_playback_state());
    if (*status) {
      // The file is looked at after the lock is released.
      const bool present = seek_file_present(video_stream::seek_source_file(**status));
      auto reply = worker_playback_state(**status, present);
      reply.title = video_stream::shown_video_title(**status, first->item);
      co_return answer(reply);
    }
  }
  const auto runtime_of = [](const runtime::SharedState& s) { return runtime_playback_state(s); };
  PlaybackStateResponse runtime = co_await read_shared(context->state, runtime_of);
  // A stopped worker keeps the volume last set and plays the next video at it: the answer says
  // so instead of a volume of 1.
  if (worker)
    if (const auto volume = worker->status.try_with_read([](const VideoStatus& s) { return s.volume; }))
      runtime.volume = *volume;
  co_return answer(runtime);
}

}  // namespace ostrel::api

// ---- Record descriptions ------------------------------------------------------------------------------

namespace ostrel::json {

const Record<api::RateRequest>& Describe<api::RateRequest>::record() {
  static const auto r =
      make_record<api::RateRequest>("RateRequest", {field<&api::RateRequest::speed>("speed")});
  return r;
}

const Record<api::VolumeRequest>& Describe<api::VolumeRequest>::record() {
  static const auto r =
      make_record<api::VolumeRequest>("VolumeRequest", {field<&api::VolumeRequest::volume>("volume")});
  return r;
}

const Record<api::SeekRequest>& Describe<api::SeekRequest>::record() {
  static const auto r =
      make_record<api::SeekRequest>("SeekRequest", {field<&api::SeekRequest::seconds>("seconds")});
  return r;
}

const Record<api::PlaybackStateResponse>& Describe<api::PlaybackStateResponse>::record() {
  using P = api::PlaybackStateResponse;
  static const auto r =
      make_record<P>("PlaybackStateResponse", {
                                                  field<&P::state>("state"),
                                                  field<&P::title>("title"),
                                                  field<&P::source_url>("source_url"),
                                                  field<&P::is_live>("is_live"),
                                                  field<&P::can_seek>("can_seek"),
                                                  field<&P::position_seconds>("position_seconds"),
                                                  field<&P::duration_seconds>("duration_seconds"),
                                                  field<&P::progress_percent>("progress_percent"),
                                                  field<&P::buffer_state>("buffer_state"),
                                                  field<&P::audio_available>("audio_available"),
                                                  field<&P::volume>("volume"),
                                                  field<&P::is_360>("is_360"),
                                                  field<&P::fps>("fps"),
                                                  field<&P::width>("width"),
                                                  field<&P::height>("height"),
                                              });
  return r;
}

}  // namespace ostrel::json
