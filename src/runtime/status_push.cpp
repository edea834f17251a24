#include "runtime/status_push.h"
#include "json/json.h"
#include "scenes/scenes.h"
#include "scenes/scenes_json.h"
#include "streetview/streetview.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace ostrel::runtime {

namespace {

// The Street View status of a record the caller holds the read lock of, seen at `yaw`.
streetview::StreetViewStatusResponse street_view_status_locked(const SharedState& s, float yaw) {
  const double forward = s.active_profile ? s.active_profile->forward_direction : 0.0;
  return s.street_view.with_read([&](const streetview::StreetViewState& sv) {
    streetview::StreetViewStatusResponse status = streetview::street_view_status(sv);
    if (sv.current) status.view_heading = streetview::view_heading_degrees(forward, sv.current->heading, yaw);
    return status;
  });
}

// The `state` text of a record the caller holds the read lock of.
std::string status_text_locked(const SharedState& s) {
  nlohmann::json msg = nlohmann::json::object();

  nlohmann::json streetview =
      streetview::status_response_to_value(street_view_status_locked(s, s.yaw_degrees));
  std::optional<scenes::LiveSceneInfo> live =
      s.live_scene.with_read([](const std::optional<scenes::LiveSceneInfo>& l) { return l; });

  msg["content_zoom"] = json::f32_value(s.content_zoom);
  msg["eye_level_offset_m"] = json::f32_value(s.eye_level_offset_m);
  // The record's own members (absent ones left out), in the push's sorted order.
  msg["live_scene"] = live ? json::to_value(*live) : nlohmann::json(nullptr);
  msg["playing"] = s.playback_state == PlaybackState::Playing;
  msg["state"] = s.state == RuntimeState::Idle ? std::string(playback_state_name(s.playback_state))
                                               : std::string(runtime_state_name(s.state));
  msg["view_heading"] = streetview["view_heading"];
  msg["streetview"] = std::move(streetview);
  msg["title"] = s.current_content ? s.current_content->title : std::string();
  msg["type"] = "state";
  msg["yaw"] = json::f32_value(s.yaw_degrees);
  return msg.dump();
}

}  // namespace

streetview::StreetViewStatusResponse status_with_view_heading(const SharedStateHandle& state) {
  return state.with_read([](const SharedState& s) { return street_view_status_locked(s, s.yaw_degrees); });
}

streetview::StreetViewStatusResponse status_with_view_heading(const SharedStateHandle& state, float yaw) {
  return state.with_read([yaw](const SharedState& s) { return street_view_status_locked(s, yaw); });
}

std::string build_status_text(const SharedStateHandle& state) { return state.with_read(status_text_locked); }

void publish_status(const SharedStateHandle& state) {
  // The text and the broadcast are taken in one hold of the lock; the send, which wakes the
  // WebSocket sessions, happens after it is released.
  auto [text, events] = state.with_read([](const SharedState& s) {
    return std::pair<std::string, StatusBroadcast>{status_text_locked(s), s.status_events};
  });
  events.send(std::move(text));
}

bool publish_status_throttled(const SharedStateHandle& state,
                              std::chrono::steady_clock::time_point& last_push_at,
                              std::chrono::steady_clock::time_point now) {
  // An instant in the future counts as no time passed.
  const auto elapsed = now > last_push_at ? now - last_push_at : std::chrono::steady_clock::duration::zero();
  if (elapsed < kStatusPushInterval) return false;
  last_push_at = now;
  publish_status(state);
  return true;
}

}  // namespace ostrel::runtime
