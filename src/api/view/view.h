// The view control routes under /api/v1/view: absolute and relative yaw, relative pitch, eye
// level, content zoom, view reset and the splat camera move. Each command route reads one small
// JSON record, clamps where the route says so, sends one RuntimeCommand and answers at once; the
// runtime loop applies the command to the shared view and publishes the next status message.
// The two GET routes answer from the shared state.
#pragma once
#include <string>

#include "api/http/coro.h"
#include "api/http/router.h"
#include "json/json.h"

namespace ostrel::api {

// ---- Request records: every member a JSON number read as a 32-bit float ------------------------

struct YawRequest {
  float degrees = 0.0f;
};
struct YawDeltaRequest {
  float degrees = 0.0f;
};
struct PitchDeltaRequest {
  float degrees = 0.0f;
};
struct EyeLevelRequest {
  float offset_m = 0.0f;  // metres
};
struct ContentZoomRequest {
  float zoom = 1.0f;
};
// Every member may be left out (0 m); the array form may stop after any member.
struct SplatMoveRequest {
  float forward_m = 0.0f;
  float strafe_m = 0.0f;
  float lift_m = 0.0f;
};

// Forwarded touches (64-bit floats, pixels).
struct TouchEventRequest {
  double x = 0.0;
  double y = 0.0;
};
struct TouchDeltaRequest {
  double pixel_delta_x = 0.0;
  double canvas_width = 0.0;  // width of the canvas the movement was measured on
};

// ---- Limits --------------------------------------------------------------------------------------

inline constexpr float kPitchDeltaLimitDegrees = 10.0f;  // one pitch request moves at most this far
inline constexpr float kEyeLevelMinM = -1.5f;
inline constexpr float kEyeLevelMaxM = 1.5f;
// The content zoom is locked at the calibrated physical zoom.
inline constexpr float kCalibratedContentZoom = 1.0f;

// ---- Replies -------------------------------------------------------------------------------------

// {"offset_m":..,"min_m":-1.5,"max_m":1.5}, compact.
std::string eye_level_response_text(float offset_m);
// {"zoom":1.0,"min_zoom":1.0,"max_zoom":1.0}, compact.
std::string content_zoom_response_text();

// ---- Handlers ------------------------------------------------------------------------------------
// A body the JSON reader refuses gets its plain-text answer (415, 413, 400, 422) and sends
// nothing. A member that reads as a non-finite number (a magnitude beyond the 32-bit range)
// is refused with 400 INVALID_REQUEST and sends nothing. A closed command channel is not an
// error: the answer is the same.

// POST /view/yaw: SetYaw with `degrees` as read (never wrapped); 204.
boost::asio::awaitable<HandlerResult> set_yaw(ApiRequest& request);
// POST /view/yaw_delta: YawDelta with `degrees` as read; 204.
boost::asio::awaitable<HandlerResult> apply_yaw_delta(ApiRequest& request);
// POST /view/pitch_delta: PitchDelta with `degrees` clamped to -10..10; 204.
boost::asio::awaitable<HandlerResult> apply_pitch_delta(ApiRequest& request);
// GET /view/eye_level: 200 with the current eye level, read under the read lock on the
// blocking pool (a long writer never stalls the server thread).
boost::asio::awaitable<HandlerResult> get_eye_level(ApiRequest& request);
// POST /view/eye_level: SetEyeLevel with `offset_m` clamped to -1.5..1.5; 200 with the clamped
// value (not read back from the shared state).
boost::asio::awaitable<HandlerResult> set_eye_level(ApiRequest& request);
// GET /view/content_zoom: stores 1.0 as the shared content zoom (write lock, on the blocking
// pool); 200 (1.0, 1.0, 1.0).
boost::asio::awaitable<HandlerResult> get_content_zoom(ApiRequest& request);
// POST /view/content_zoom: SetContentZoom with 1.0 whatever `zoom` said; 200 (1.0, 1.0, 1.0).
boost::asio::awaitable<HandlerResult> set_content_zoom(ApiRequest& request);
// POST /view/reset: ResetView; 204. A body is not read.
HandlerResult reset_view(ApiRequest& request);
// POST /view/splat_move: SplatMove with the three distances as read; 204.
boost::asio::awaitable<HandlerResult> request_splat_move(ApiRequest& request);

// POST /view/touch_start: TouchStart with x, y; 204.
boost::asio::awaitable<HandlerResult> forward_touch_start(ApiRequest& request);
// POST /view/touch_delta: TouchDelta; 204. A `canvas_width` of 0 or below is answered 400
// INVALID_SEEK "canvas_width must be > 0" and sends nothing.
boost::asio::awaitable<HandlerResult> forward_touch_delta(ApiRequest& request);
// POST /view/touch_end: TouchEnd with x, y; 204.
boost::asio::awaitable<HandlerResult> forward_touch_end(ApiRequest& request);

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::TouchEventRequest> {
  static const Record<ostrel::api::TouchEventRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::TouchDeltaRequest> {
  static const Record<ostrel::api::TouchDeltaRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::YawRequest> {
  static const Record<ostrel::api::YawRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::YawDeltaRequest> {
  static const Record<ostrel::api::YawDeltaRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::PitchDeltaRequest> {
  static const Record<ostrel::api::PitchDeltaRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::EyeLevelRequest> {
  static const Record<ostrel::api::EyeLevelRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::ContentZoomRequest> {
  static const Record<ostrel::api::ContentZoomRequest>& record();
};
template <>
struct ostrel::json::Describe<ostrel::api::SplatMoveRequest> {
  static const Record<ostrel::api::SplatMoveRequest>& record();
};
