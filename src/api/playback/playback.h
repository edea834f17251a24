// The playback routes under /api/v1: play, pause, stop, speed, volume, the playback state and
// seeking. The POST routes check the request against the shared state and leave the work to the
// runtime loop through a RuntimeCommand, answering at once; only the seek route also hands its
// target straight to the video worker and watches, for a bounded time, whether it took effect.
// The state route never waits for a lock a writer holds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/body.h"
#include "api/http/router.h"
#include "json/json.h"

namespace ostrel::video_stream {
struct VideoStatus;
struct VideoWorkerHandle;
}  // namespace ostrel::video_stream

namespace ostrel::api {

// ---- Request records ------------------------------------------------------------------------------

struct RateRequest {
  float speed = 1.0f;
};
struct VolumeRequest {
  float volume = 1.0f;  // 0..1
};
struct SeekRequest {
  double seconds = 0.0;  // the target, seconds from the start of the video
};

// ---- The playback state -------------------------------------------------------------------------

struct PlaybackStateResponse {
  std::string state = "idle";
  std::optional<std::string> title;
  std::optional<std::string> source_url;
  bool is_live = false;
  bool can_seek = false;
  double position_seconds = 0.0;  // seconds
  double duration_seconds = 0.0;  // seconds, 0 when unknown
  std::optional<float> progress_percent;
  std::string buffer_state = "none";
  bool audio_available = false;
  float volume = 1.0f;
  bool is_360 = true;
  float fps = 0.0f;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The compact JSON text, members in declared order; a progress that is absent or not finite is
// null, as is any other number that is not finite.
std::string playback_state_response_text(const PlaybackStateResponse& response);
// The answer given while a writer holds a lock the state route would need.
PlaybackStateResponse busy_playback_state();
// The answer from the runtime's own playback fields (no active video).
PlaybackStateResponse runtime_playback_state(const runtime::SharedState& state);
// The answer from an active worker's status; `seek_file_present` says whether the file that
// seek_source_file names exists.
PlaybackStateResponse worker_playback_state(const video_stream::VideoStatus& status, bool seek_file_present);

// Whether the path names something whose metadata can be read.
bool seek_file_present(const std::optional<std::string>& path);

// ---- Seeking --------------------------------------------------------------------------------------

// The seek reply: {"status","target_seconds","position_seconds","retrying","message"} with the
// given HTTP status (200 or 202); numbers that are not finite, and an absent position, as null.
Response seek_response(unsigned http_status, std::string_view status, double target_seconds,
                       std::optional<double> position_seconds, bool retrying, std::string_view message);
// The duration a seek target is checked against: none without a worker, for an idle worker and
// for a live stream; otherwise the worker's known duration (reads its status, waiting).
std::optional<double> seekable_duration(const video_stream::VideoWorkerHandle* worker);
// A seek target as the error texts print it: the shortest decimal form without a trailing ".0"
// (-5, 12.5, -0.1), "inf" and "-inf" for infinities.
std::string seek_target_text(double seconds);
// The seek body: as the JSON layer reads it, except that a `seconds` too large for a 64-bit
// float reads as an infinity (refused afterwards as out of range, not as malformed JSON).
[[nodiscard]] expected<SeekRequest, JsonDecodeError> decode_seek_request(std::string_view text);

// ---- Handlers ---------------------------------------------------------------------------------------
// Refused bodies get the body reader's plain answers (415, 413, 400, 422) and post nothing. A
// closed command channel is no error: the answer stays the same.

// POST /play: 409 NO_CONTENT_LOADED without content (unless a worker is busy with a stream),
// 503 FFMPEG_NOT_FOUND / YTDLP_NOT_FOUND for a video without the tools; Play, 204.
boost::asio::awaitable<HandlerResult> post_play(ApiRequest& request);
// POST /pause: Pause while the worker resolves, buffers or plays; else 409 NOT_PLAYING when
// nothing plays, 409 IMAGE_NO_SEEK for an image; Pause, 204.
boost::asio::awaitable<HandlerResult> post_pause(ApiRequest& request);
// POST /stop: Stop, 204, always.
HandlerResult post_stop(ApiRequest& request);
// POST /rate: 400 INVALID_SEEK outside 0.25..4, 409 for an image, 503 without ffmpeg; SetRate, 204.
boost::asio::awaitable<HandlerResult> post_rate(ApiRequest& request);
// POST /playback/volume: 400 INVALID_REQUEST outside 0..1; SetVolume, 204.
boost::asio::awaitable<HandlerResult> post_playback_volume(ApiRequest& request);
// GET /playback/state: 200 PlaybackStateResponse.
boost::asio::awaitable<HandlerResult> get_playback_state(ApiRequest& request);
// POST /seek: 200 "applied", 202 "retrying" or "queued", or the refusals of the seek rules.
boost::asio::awaitable<HandlerResult> post_seek(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::RateRequest> {
  static const Record<ostrel::api::RateRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::VolumeRequest> {
  static const Record<ostrel::api::VolumeRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::SeekRequest> {
  static const Record<ostrel::api::SeekRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::PlaybackStateResponse> {
  static const Record<ostrel::api::PlaybackStateResponse>& record();
};
