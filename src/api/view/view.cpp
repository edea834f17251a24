#include "api/view/view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "api/http/blocking.h"
#include "api/http/body.h"
#include "api/http/request_records.h"
#include "api/http/responses.h"
#include "api/http/shared_read.h"
#include "runtime/runtime_command.h"
#include "runtime/view_values.h"

namespace ostrel::api {

// The answers of the eye-level and content-zoom routes (metres; zoom factors).
struct EyeLevelAnswer {
  float offset_m = 0.0f;
  float min_m = 0.0f;
  float max_m = 0.0f;
};

struct ContentZoomAnswer {
  float zoom = 1.0f;
  float min_zoom = 1.0f;
  float max_zoom = 1.0f;
};

}  // namespace ostrel::api

template <>
struct ostrel::json::Describe<ostrel::api::EyeLevelAnswer> {
  static const Record<ostrel::api::EyeLevelAnswer>& record() {
    using A = ostrel::api::EyeLevelAnswer;
    static const auto r = make_record<A>(
        "EyeLevelAnswer",
        {field<&A::offset_m>("offset_m"), field<&A::min_m>("min_m"), field<&A::max_m>("max_m")});
    return r;
  }
};

template <>
struct ostrel::json::Describe<ostrel::api::ContentZoomAnswer> {
  static const Record<ostrel::api::ContentZoomAnswer>& record() {
    using A = ostrel::api::ContentZoomAnswer;
    static const auto r = make_record<A>(
        "ContentZoomAnswer",
        {field<&A::zoom>("zoom"), field<&A::min_zoom>("min_zoom"), field<&A::max_zoom>("max_zoom")});
    return r;
  }
};

namespace ostrel::api {

namespace {

using RC = runtime::RuntimeCommand;

// A command route's answer: 204 without a body or a content type.

// A JSON number in the shortest form that reads back as the same 32-bit value; a value that is
// not finite (never stored by the loop, but a reply must stay valid JSON) is null.

// A magnitude beyond the 32-bit range reads as an infinity; sent on, it would leave the view
// (or the splat camera) at a value no later command can bring back. The check is the
// dispatcher's own; the refusal names the member it found.
ApiError refusal_of(std::string_view member) {
  return new_api_error(ApiErrorCode::InvalidRequest, fmt::format("`{}` must be a finite number", member));
}

std::optional<ApiError> non_finite_refusal(const RC& command) {
  if (const auto member = runtime::non_finite_view_member(command)) return refusal_of(*member);
  return std::nullopt;
}

// Sends the command and answers; the loop having ended changes nothing in the answer.
HandlerResult send_then(const ApiContext& context, RC command, Response answer) {
  (void)context.commands.send(std::move(command));
  return Reply(std::move(answer));
}

// The routes whose body is one angle in "degrees": decoded, refused when not finite, sent as
// the command `make` builds from it with the angle limited to +-`limit`, answered 204. `make`
// is a plain function so that nothing with a lifetime of its own is carried into the coroutine.
template <class Body>
boost::asio::awaitable<HandlerResult> send_degrees_command(
    ApiRequest& request, RC (*make)(float), float limit = std::numeric_limits<float>::infinity()) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<Body>(request, decode_json_record<Body>);
  if (!body) co_return Reply(std::move(body.error()));
  if (auto refused = non_finite_refusal(make(body->degrees))) co_return unexpected(std::move(*refused));
  co_return send_then(*context, make(std::clamp(body->degrees, -limit, limit)), no_content());
}

}  // namespace

std::string eye_level_response_text(float offset_m) {
  return json::compact_text(json::to_text(EyeLevelAnswer{offset_m, kEyeLevelMinM, kEyeLevelMaxM}));
}

std::string content_zoom_response_text() {
  return json::compact_text(json::to_text(
      ContentZoomAnswer{kCalibratedContentZoom, kCalibratedContentZoom, kCalibratedContentZoom}));
}

boost::asio::awaitable<HandlerResult> set_yaw(ApiRequest& request) {
  co_return co_await send_degrees_command<YawRequest>(request, [](float d) -> RC { return RC::SetYaw{d}; });
}

boost::asio::awaitable<HandlerResult> apply_yaw_delta(ApiRequest& request) {
  co_return co_await send_degrees_command<YawDeltaRequest>(request,
                                                           [](float d) -> RC { return RC::YawDelta{d}; });
}

boost::asio::awaitable<HandlerResult> apply_pitch_delta(ApiRequest& request) {
  co_return co_await send_degrees_command<PitchDeltaRequest>(
      request, [](float d) -> RC { return RC::PitchDelta{d}; }, kPitchDeltaLimitDegrees);
}

boost::asio::awaitable<HandlerResult> get_eye_level(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  const auto offset_of = [](const runtime::SharedState& s) { return s.eye_level_offset_m; };
  const float offset = co_await read_shared(context->state, offset_of);
  co_return Reply(json_text_response(eye_level_response_text(offset)));
}

boost::asio::awaitable<HandlerResult> set_eye_level(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<EyeLevelRequest>(request, decode_json_record<EyeLevelRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  if (auto refused = non_finite_refusal(RC::SetEyeLevel{body->offset_m}))
    co_return unexpected(std::move(*refused));
  const float offset = std::clamp(body->offset_m, kEyeLevelMinM, kEyeLevelMaxM);
  co_return send_then(*context, RC::SetEyeLevel{offset}, json_text_response(eye_level_response_text(offset)));
}

boost::asio::awaitable<HandlerResult> get_content_zoom(ApiRequest& request) {
  // The zoom is always the calibrated one: the loop alone writes it and holds it there.
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  co_return Reply(json_text_response(content_zoom_response_text()));
}

boost::asio::awaitable<HandlerResult> set_content_zoom(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<ContentZoomRequest>(request, decode_json_record<ContentZoomRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  if (auto refused = non_finite_refusal(RC::SetContentZoom{body->zoom}))
    co_return unexpected(std::move(*refused));
  // The requested zoom is read and checked, then set aside: the zoom stays calibrated.
  co_return send_then(*context, RC::SetContentZoom{kCalibratedContentZoom},
                      json_text_response(content_zoom_response_text()));
}

HandlerResult reset_view(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return send_then(*context, RC::ResetView{}, no_content());
}

boost::asio::awaitable<HandlerResult> request_splat_move(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<SplatMoveRequest>(request, decode_json_record<SplatMoveRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  RC move = RC::SplatMove{body->forward_m, body->strafe_m, body->lift_m};
  if (auto refused = non_finite_refusal(move)) co_return unexpected(std::move(*refused));
  co_return send_then(*context, std::move(move), no_content());
}

namespace {

// The two forwarded touch events: decoded, refused when not finite, sent as the command `make`
// builds, answered 204.
boost::asio::awaitable<HandlerResult> forward_touch_event(ApiRequest& request, RC (*make)(double, double)) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<TouchEventRequest>(request, decode_json_record<TouchEventRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  RC touch = make(body->x, body->y);
  if (auto refused = non_finite_refusal(touch)) co_return unexpected(std::move(*refused));
  co_return send_then(*context, std::move(touch), no_content());
}

}  // namespace

boost::asio::awaitable<HandlerResult> forward_touch_start(ApiRequest& request) {
  co_return co_await forward_touch_event(request, [](double x, double y) -> RC {
    return RC::TouchStart{x, y};
  });
}

boost::asio::awaitable<HandlerResult> forward_touch_end(ApiRequest& request) {
  co_return co_await forward_touch_event(request, [](double x, double y) -> RC {
    return RC::TouchEnd{x, y};
  });
}

boost::asio::awaitable<HandlerResult> forward_touch_delta(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) co_return Reply(std::move(context.error()));
  auto body = co_await read_json_body<TouchDeltaRequest>(request, decode_json_record<TouchDeltaRequest>);
  if (!body) co_return Reply(std::move(body.error()));
  RC delta = RC::TouchDelta{body->pixel_delta_x, body->canvas_width};
  // The delta is refused before the width is looked at, and a width that is not > 0 before it
  // is called not finite: the order the touch clients know.
  const auto non_finite = runtime::non_finite_view_member(delta);
  if (non_finite == "pixel_delta_x") co_return unexpected(refusal_of(*non_finite));
  // The code is the one the touch clients already handle for this refusal.
  if (!(body->canvas_width > 0.0))
    co_return unexpected(new_api_error(ApiErrorCode::InvalidSeek, "canvas_width must be > 0"));
  if (non_finite) co_return unexpected(refusal_of(*non_finite));
  co_return send_then(*context, std::move(delta), no_content());
}

}  // namespace ostrel::api

// ---- Record descriptions ---------------------------------------------------------------------------

namespace ostrel::json {

const Record<api::TouchEventRequest>& Describe<api::TouchEventRequest>::record() {
  static const auto r = make_record<api::TouchEventRequest>(
      "TouchEventRequest", {field<&api::TouchEventRequest::x>("x"), field<&api::TouchEventRequest::y>("y")});
  return r;
}

const Record<api::TouchDeltaRequest>& Describe<api::TouchDeltaRequest>::record() {
  static const auto r = make_record<api::TouchDeltaRequest>(
      "TouchDeltaRequest", {field<&api::TouchDeltaRequest::pixel_delta_x>("pixel_delta_x"),
                            field<&api::TouchDeltaRequest::canvas_width>("canvas_width")});
  return r;
}

const Record<api::YawRequest>& Describe<api::YawRequest>::record() {
  static const auto r =
      make_record<api::YawRequest>("YawRequest", {field<&api::YawRequest::degrees>("degrees")});
  return r;
}

const Record<api::YawDeltaRequest>& Describe<api::YawDeltaRequest>::record() {
  static const auto r = make_record<api::YawDeltaRequest>("YawDeltaRequest",
                                                          {field<&api::YawDeltaRequest::degrees>("degrees")});
  return r;
}

const Record<api::PitchDeltaRequest>& Describe<api::PitchDeltaRequest>::record() {
  static const auto r = make_record<api::PitchDeltaRequest>(
      "PitchDeltaRequest", {field<&api::PitchDeltaRequest::degrees>("degrees")});
  return r;
}

const Record<api::EyeLevelRequest>& Describe<api::EyeLevelRequest>::record() {
  static const auto r = make_record<api::EyeLevelRequest>(
      "EyeLevelRequest", {field<&api::EyeLevelRequest::offset_m>("offset_m")});
  return r;
}

const Record<api::ContentZoomRequest>& Describe<api::ContentZoomRequest>::record() {
  static const auto r = make_record<api::ContentZoomRequest>("ContentZoomRequest",
                                                             {field<&api::ContentZoomRequest::zoom>("zoom")});
  return r;
}

const Record<api::SplatMoveRequest>& Describe<api::SplatMoveRequest>::record() {
  static const auto r = make_record<api::SplatMoveRequest>(
      "SplatMoveRequest", {field<&api::SplatMoveRequest::forward_m>("forward_m", defaulted),
                           field<&api::SplatMoveRequest::strafe_m>("strafe_m", defaulted),
                           field<&api::SplatMoveRequest::lift_m>("lift_m", defaulted)});
  return r;
}

}  // namespace ostrel::json
