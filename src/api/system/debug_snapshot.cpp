#include "api/system/debug_snapshot.h"

#include <chrono>

#include "api/http/body.h"
#include "diagnostics/diagnostics.h"
#include "video_stream/video_stream.h"

namespace ostrel::api {

namespace {

nlohmann::json busy() { return nlohmann::json{{"busy", true}}; }

// Single-precision values are widened first; NaN and infinities are written as null.
nlohmann::json number(double v) { return v; }

std::string_view runtime_state_value_name(runtime::RuntimeState s) {
  switch (s) {
    case runtime::RuntimeState::Idle:
      return "Idle";
    case runtime::RuntimeState::Playing:
      return "Playing";
    case runtime::RuntimeState::Paused:
      return "Paused";
    case runtime::RuntimeState::Stopped:
      return "Stopped";
    case runtime::RuntimeState::Calibrating:
      return "Calibrating";
    case runtime::RuntimeState::SafeMode:
      return "SafeMode";
    case runtime::RuntimeState::Error:
      return "Error";
    case runtime::RuntimeState::ShuttingDown:
      return "ShuttingDown";
  }
  return "Idle";
}

std::string_view playback_state_value_name(runtime::PlaybackState s) {
  switch (s) {
    case runtime::PlaybackState::Idle:
      return "Idle";
    case runtime::PlaybackState::Stopped:
      return "Stopped";
    case runtime::PlaybackState::Playing:
      return "Playing";
    case runtime::PlaybackState::Paused:
      return "Paused";
  }
  return "Idle";
}

std::string_view content_type_value_name(content::ContentType t) {
  switch (t) {
    case content::ContentType::PanoramicImage:
      return "PanoramicImage";
    case content::ContentType::Video360:
      return "Video360";
    case content::ContentType::WebContent:
      return "WebContent";
  }
  return "PanoramicImage";
}

nlohmann::json app_part(const runtime::SharedState& s) {
  nlohmann::json app;
  app["active_profile_id"] =
      s.active_profile ? nlohmann::json(s.active_profile->id.to_string()) : nlohmann::json();
  if (s.current_content) {
    const auto& c = *s.current_content;
    app["current_content"] = {
        {"content_type", content_type_value_name(c.type)},
        {"id", c.id.to_string()},
        {"source_url", c.source_url ? nlohmann::json(*c.source_url) : nlohmann::json()},
        {"title", c.title},
    };
  } else {
    app["current_content"] = nullptr;
  }
  app["fps"] = number(s.fps);
  app["last_error"] = s.last_error ? nlohmann::json(*s.last_error) : nlohmann::json();
  app["mode"] = config::runtime_mode_display(s.mode);
  app["playback_progress"] = {
      {"duration_seconds", number(s.playback_duration_secs)},
      {"rate", number(s.playback_rate)},
      {"time_seconds", number(s.playback_position_secs)},
  };
  app["playback_state"] = playback_state_value_name(s.playback_state);
  nlohmann::json mapping;
  if (s.active_profile) {
    mapping = profile::profile_mapping_summary(*s.active_profile, s.eye_level_offset_m);
    if (mapping.is_object() && mapping.empty()) mapping = nullptr;
  }
  app["projection_mapping"] = std::move(mapping);
  app["projection_window_visible"] = s.projection_window_visible;
  app["shutdown_requested"] = s.shutdown_requested;
  app["state"] = runtime_state_value_name(s.state);
  app["tools"] = {{"ffmpeg_available", s.tools.ffmpeg.has_value()},
                  {"ytdlp_available", s.tools.ytdlp.has_value()}};
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t uptime_ms = 0;
  if (now > s.started_at) {
    const auto elapsed = now - s.started_at;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    uptime_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
  }
  app["uptime_ms"] = uptime_ms;
  app["video_frame_active"] = s.video_frame_active;
  app["video_loading_started"] = s.video_loading_started;
  app["view"] = {
      {"content_zoom", number(s.content_zoom)},
      {"eye_level_offset_m", number(s.eye_level_offset_m)},
      {"pitch", number(s.pitch_degrees)},
      {"yaw", number(s.yaw_degrees)},
  };
  return app;
}

nlohmann::json diagnostics_part() {
  const diagnostics::DiagnosticsSnapshot snap = diagnostics::diagnostics_snapshot();
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : snap.events) {
    events.push_back({{"component", e.component},
                      {"details", e.details},
                      {"event", e.event},
                      {"seq", e.seq},
                      {"ts_ms", e.ts_ms}});
  }
  nlohmann::json heartbeats = nlohmann::json::object();
  for (const auto& [name, ms] : snap.heartbeats) heartbeats[name] = ms;
  return {{"events", std::move(events)}, {"heartbeats", std::move(heartbeats)}, {"now_ms", snap.now_ms}};
}

}  // namespace

nlohmann::json build_debug_snapshot(const ApiContext& context) {
  diagnostics::record_heartbeat("api_debug_snapshot");
  nlohmann::json out;
  out["diagnostics"] = diagnostics_part();

  auto app = context.state.try_with_read([](const runtime::SharedState& s) { return app_part(s); });
  out["app"] = app ? std::move(*app) : busy();

  // The worker's cells are read one after the other while the shared state's read lock is held;
  // its status and frame buffer only when no writer holds them.
  auto video = context.state.try_with_read([&](const runtime::SharedState& s) -> nlohmann::json {
    if (!s.video_worker) return nullptr;
    return video_stream::video_debug_snapshot(*s.video_worker);
  });
  out["video"] = video ? std::move(*video) : busy();
  return out;
}

HandlerResult get_debug_snapshot(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return Reply(json_response(build_debug_snapshot(*context)));
}

}  // namespace ostrel::api
