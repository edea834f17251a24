#include "runtime/status_push.h"
#include "json/json.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace ostrel::runtime {

namespace {

// The Street View status record as the status push embeds it. The Street View area owns the
// full record (links, navigation trace, cache count); until it provides its builder this shows
// the current panorama from the state the shared record holds.
nlohmann::json street_view_status_json(const streetview::StreetViewState& sv,
                                       const std::optional<double>& view_heading) {
  nlohmann::json out = nlohmann::json::object();
  const bool active = sv.pano_id.has_value();
  out["active"] = active;
  out["cached_count"] = 0u;
  out["date"] = nullptr;
  out["heading"] = active ? json::f64_value(sv.heading) : nlohmann::json(nullptr);
  out["lat"] = active ? json::f64_value(sv.lat) : nlohmann::json(nullptr);
  out["lng"] = active ? json::f64_value(sv.lng) : nlohmann::json(nullptr);
  out["links"] = nlohmann::json::array();
  out["loading"] = false;
  out["nav_debug"] = nullptr;
  out["pano_id"] = active ? nlohmann::json(*sv.pano_id) : nlohmann::json(nullptr);
  out["quality"] = "dynamic";
  out["view_heading"] = view_heading ? json::f64_value(*view_heading) : nlohmann::json(nullptr);
  return out;
}

// The live-scene record as the status push embeds it: the record's own writer, read back as a
// value so that its members take the push's sorted order.
nlohmann::json live_scene_json(const scenes::LiveSceneInfo& scene) {
  std::string text;
  scenes::serialize_live_scene_info(scene, text);
  return nlohmann::json::parse(text);
}

}  // namespace

double view_heading_degrees(float forward_direction, double pano_heading, float yaw) {
  double h =
      std::fmod(static_cast<double>(forward_direction) + pano_heading - static_cast<double>(yaw), 360.0);
  if (h < 0.0) h += 360.0;
  if (h >= 360.0) h -= 360.0;  // -1e-20 + 360 rounds to 360
  return h;
}

namespace {

// The `state` text of a record the caller holds the read lock of.
std::string status_text_locked(const SharedState& s) {
  nlohmann::json msg = nlohmann::json::object();

  const float forward = s.active_profile ? s.active_profile->forward_direction : 0.0f;
  nlohmann::json streetview = s.street_view.with_read([&](const streetview::StreetViewState& sv) {
    std::optional<double> heading;
    if (sv.pano_id) heading = view_heading_degrees(forward, sv.heading, s.yaw_degrees);
    return street_view_status_json(sv, heading);
  });
  std::optional<scenes::LiveSceneInfo> live =
      s.live_scene.with_read([](const std::optional<scenes::LiveSceneInfo>& l) { return l; });

  msg["content_zoom"] = json::f32_value(s.content_zoom);
  msg["eye_level_offset_m"] = json::f32_value(s.eye_level_offset_m);
  msg["live_scene"] = live ? live_scene_json(*live) : nlohmann::json(nullptr);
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
