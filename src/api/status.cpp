#include "api/status.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/body.h"
#include "json/json.h"

namespace ostrel::api {

namespace {

// A JSON number in the shortest form that reads back as the same value (".0" kept on whole
// numbers); non-finite values are null.
template <class F>
void append_number(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if constexpr (std::is_same_v<F, float>) {
    out += json::f32_text(value);
  } else {
    out += json::f64_text(value);
  }
}

void append_text(std::string& out, std::string_view text) { json::append_quoted(out, text); }

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_text(out, *text);
  } else {
    out += "null";
  }
}

template <class F>
void append_optional_number(std::string& out, const std::optional<F>& value) {
  if (value) {
    append_number(out, *value);
  } else {
    out += "null";
  }
}

// Seconds since `since` as whole seconds plus nanoseconds; 0 when the clock reads earlier.
double seconds_since(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now) {
  if (now < since) return 0.0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
  return static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
}

std::string_view schedule_status_name(playlist::ScheduleStatus status) {
  switch (status) {
    case playlist::ScheduleStatus::Active:
      return "active";
    case playlist::ScheduleStatus::Overridden:
      return "overridden";
    case playlist::ScheduleStatus::Idle:
      break;
  }
  return "idle";
}

std::string_view shared_texture_state_name(dxgi_bridge::SharedTextureState state) {
  switch (state) {
    case dxgi_bridge::SharedTextureState::Published:
      return "published";
    case dxgi_bridge::SharedTextureState::Connected:
      return "connected";
    case dxgi_bridge::SharedTextureState::Lost:
      return "lost";
    case dxgi_bridge::SharedTextureState::Unavailable:
      break;
  }
  return "unavailable";
}

// The plain values of one answer, copied under the locks.
struct StatusCopy {
  std::string mode;
  std::string state;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_code;
  std::optional<std::string> profile_id;
  std::optional<std::string> profile_name;
  std::optional<std::string> content_id;
  std::optional<std::string> content_title;
  std::optional<std::string> content_type;
  std::optional<double> playback_time;
  std::optional<double> playback_duration;
  float yaw = 0.0f;
  float pitch = 0.0f;
  std::array<float, 3> splat{0.0f, 0.0f, 0.0f};
  float fps = 0.0f;
  std::string schedule_status;
  std::optional<double> override_remaining;
  std::optional<std::string> schedule_entry_id;
  bool consumer_connected = false;
  std::string texture_state;
  std::optional<scenes::LiveSceneInfo> live_scene;
  std::uint64_t instance_count = 0;
  std::uint64_t visible_instance_count = 0;
  std::optional<std::string> selected_instance_id;
  profile::MosaicSize mosaic;
  std::uint64_t active_jobs = 0;
  double uptime = 0.0;
};

StatusCopy copy_status(const app::SharedState& s) {
  const auto now = std::chrono::steady_clock::now();
  StatusCopy c;
  c.mosaic = profile::reference_mosaic_size(s.active_profile);
  // The object scene's lock is taken inside the shared state's read lock (the one place that
  // holds both, in that order).
  s.object_scene.with_read([&](const model_asset::ObjectScene& scene) {
    c.instance_count = scene.objects.size();
    c.visible_instance_count = static_cast<std::uint64_t>(
        std::count_if(scene.objects.begin(), scene.objects.end(), [](const auto& o) { return o.visible; }));
    if (scene.selected_instance_id) c.selected_instance_id = scene.selected_instance_id->to_string();
    c.mode = std::string(config::runtime_mode_name(s.mode));
    c.state = std::string(s.state == app::RuntimeState::Idle ? app::playback_state_name(s.playback_state)
                                                             : app::runtime_state_name(s.state));
    c.last_error = s.last_error;
    c.last_error_code = s.last_error_code;
    if (s.active_profile) {
      c.profile_id = s.active_profile->id.to_string();
      c.profile_name = s.active_profile->name;
    }
    if (s.current_content) {
      c.content_id = s.current_content->id.to_string();
      c.content_title = s.current_content->title;
      c.content_type = std::string(content::content_type_name(s.current_content->type));
    }
    if (s.playback_duration_secs > 0.0) {
      c.playback_duration = s.playback_duration_secs;
      c.playback_time = s.playback_position_secs;
    }
    c.yaw = normalized_yaw_degrees(s.yaw_degrees);
    c.pitch = s.pitch_degrees;
    c.splat = s.splat_camera_position;
    c.fps = s.fps;
    c.schedule_status = std::string(schedule_status_name(s.schedule_status));
    if (s.schedule_status == playlist::ScheduleStatus::Overridden && s.override_started_at) {
      const double timeout = static_cast<double>(s.schedule_config.override_timeout_seconds);
      c.override_remaining = std::max(0.0, timeout - seconds_since(*s.override_started_at, now));
    }
    if (s.active_schedule_entry_id) c.schedule_entry_id = s.active_schedule_entry_id->to_string();
    c.consumer_connected = s.shared_texture.consumer_attached;
    c.texture_state = std::string(shared_texture_state_name(s.shared_texture.state));
    c.live_scene = s.live_scene.with_read([](const std::optional<scenes::LiveSceneInfo>& l) { return l; });
    c.active_jobs = s.media_jobs.with_read([](const std::vector<media_pipeline::MediaJob>& jobs) {
      std::uint64_t n = 0;
      for (const auto& job : jobs) {
        if (job.status == media_pipeline::MediaJobStatus::Queued ||
            job.status == media_pipeline::MediaJobStatus::Downloading ||
            job.status == media_pipeline::MediaJobStatus::Transcoding) {
          ++n;
        }
      }
      return n;
    });
    c.uptime = seconds_since(s.started_at, now);
  });
  return c;
}

std::string write_status(const StatusCopy& c) {
  std::string out;
  out.reserve(128);
  out += R"({"runtime_version":"0.1.2","mode":)";
  append_text(out, c.mode);
  out += R"(,"state":)";
  append_text(out, c.state);
  out += R"(,"last_error":)";
  append_optional_text(out, c.last_error);
  out += R"(,"last_error_code":)";
  append_optional_text(out, c.last_error_code);
  out += R"(,"active_profile_id":)";
  append_optional_text(out, c.profile_id);
  out += R"(,"active_profile_name":)";
  append_optional_text(out, c.profile_name);
  out += R"(,"current_content_id":)";
  append_optional_text(out, c.content_id);
  out += R"(,"current_content_title":)";
  append_optional_text(out, c.content_title);
  out += R"(,"current_content_type":)";
  append_optional_text(out, c.content_type);
  out += R"(,"playback_time_seconds":)";
  append_optional_number(out, c.playback_time);
  out += R"(,"playback_duration_seconds":)";
  append_optional_number(out, c.playback_duration);
  out += R"(,"yaw_degrees":)";
  append_number(out, c.yaw);
  out += R"(,"pitch_degrees":)";
  append_number(out, c.pitch);
  out += R"(,"splat_camera_position":[)";
  for (std::size_t i = 0; i < c.splat.size(); ++i) {
    if (i) out += ',';
    append_number(out, c.splat[i]);
  }
  out += R"(],"fps":)";
  append_number(out, c.fps);
  out += R"(,"schedule_status":)";
  append_text(out, c.schedule_status);
  out += R"(,"schedule_override_remaining_seconds":)";
  append_optional_number(out, c.override_remaining);
  out += R"(,"active_schedule_entry_id":)";
  append_optional_text(out, c.schedule_entry_id);
  out += R"(,"intuiface_consumer_connected":)";
  out += c.consumer_connected ? "true" : "false";
  out += R"(,"shared_texture_state":)";
  append_text(out, c.texture_state);
  out += R"(,"live_scene":)";
  if (c.live_scene) {
    scenes::serialize_live_scene_info(*c.live_scene, out);
  } else {
    out += "null";
  }
  out += fmt::format(
      R"(,"object_scene":{{"instance_count":{},"visible_instance_count":{},"selected_instance_id":)",
      c.instance_count, c.visible_instance_count);
  append_optional_text(out, c.selected_instance_id);
  out += fmt::format(R"(}},"mosaic_resolution":{{"w":{},"h":{}}},"active_jobs_count":{},"uptime_seconds":)",
                     c.mosaic.width, c.mosaic.height, c.active_jobs);
  append_number(out, c.uptime);
  out += '}';
  return out;
}

}  // namespace

float normalized_yaw_degrees(float yaw) {
  return std::fmod(std::fmod(yaw + 180.0f, 360.0f) + 360.0f, 360.0f) - 180.0f;
}

std::string build_status_response(const app::SharedStateHandle& state) {
  const StatusCopy copy = state.with_read([](const app::SharedState& s) { return copy_status(s); });
  return write_status(copy);
}

HandlerResult get_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return Reply(json_text_response(build_status_response(context->state)));
}

}  // namespace ostrel::api
