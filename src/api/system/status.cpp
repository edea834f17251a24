#include "api/system/status.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/http/body.h"
#include "dxgi_bridge/dxgi_bridge.h"
#include "json/json.h"
#include "media_pipeline/media_pipeline.h"
#include "model_asset/model_asset.h"
#include "scenes/scenes_json.h"
#include "util/version.h"

namespace ostrel::api {

namespace {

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

// The objects within the answer.
struct ObjectSceneCounts {
  std::uint64_t instance_count = 0;
  std::uint64_t visible_instance_count = 0;
  std::optional<std::string> selected_instance_id;
};
struct MosaicResolution {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

// The answer, its values copied under the locks; written by its record description below.
struct StatusCopy {
  std::string runtime_version{ostrel::runtime_version()};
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
  ObjectSceneCounts object_scene;
  MosaicResolution mosaic;
  std::uint64_t active_jobs = 0;
  double uptime = 0.0;
};

StatusCopy copy_status(const runtime::SharedState& s) {
  const auto now = std::chrono::steady_clock::now();
  StatusCopy c;
  const profile::MosaicSize mosaic = profile::reference_mosaic_size(s.active_profile);
  c.mosaic = {mosaic.width, mosaic.height};
  // The object scene's lock is taken inside the shared state's read lock (the one place that
  // holds both, in that order).
  s.object_scene.with_read([&](const model_asset::ObjectScene& scene) {
    c.object_scene.instance_count = scene.objects.size();
    c.object_scene.visible_instance_count = static_cast<std::uint64_t>(
        std::count_if(scene.objects.begin(), scene.objects.end(), [](const auto& o) { return o.visible; }));
    if (scene.selected_instance_id)
      c.object_scene.selected_instance_id = scene.selected_instance_id->to_string();
    c.mode = std::string(config::runtime_mode_name(s.mode));
    c.state =
        std::string(s.state == runtime::RuntimeState::Idle ? runtime::playback_state_name(s.playback_state)
                                                           : runtime::runtime_state_name(s.state));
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
    s.shared_texture.with_read([&](const dxgi_bridge::SharedTextureInfo& t) {
      c.consumer_connected = t.consumer_attached;
      c.texture_state = std::string(dxgi_bridge::shared_texture_state_name(t.state));
    });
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

}  // namespace
}  // namespace ostrel::api

// ---- Record descriptions of the answer ----------------------------------------------------------

namespace ostrel::json {

template <>
struct Describe<api::ObjectSceneCounts> {
  static const Record<api::ObjectSceneCounts>& record() {
    using C = api::ObjectSceneCounts;
    static const auto r =
        make_record<C>("ObjectSceneCounts", {
                                                field<&C::instance_count>("instance_count"),
                                                field<&C::visible_instance_count>("visible_instance_count"),
                                                field<&C::selected_instance_id>("selected_instance_id"),
                                            });
    return r;
  }
};

template <>
struct Describe<api::MosaicResolution> {
  static const Record<api::MosaicResolution>& record() {
    using M = api::MosaicResolution;
    static const auto r = make_record<M>("MosaicResolution", {field<&M::w>("w"), field<&M::h>("h")});
    return r;
  }
};

template <>
struct Describe<api::StatusCopy> {
  static const Record<api::StatusCopy>& record() {
    using S = api::StatusCopy;
    static const auto r = make_record<S>(
        "StatusResponse", {
                              field<&S::runtime_version>("runtime_version"),
                              field<&S::mode>("mode"),
                              field<&S::state>("state"),
                              field<&S::last_error>("last_error"),
                              field<&S::last_error_code>("last_error_code"),
                              field<&S::profile_id>("active_profile_id"),
                              field<&S::profile_name>("active_profile_name"),
                              field<&S::content_id>("current_content_id"),
                              field<&S::content_title>("current_content_title"),
                              field<&S::content_type>("current_content_type"),
                              field<&S::playback_time>("playback_time_seconds"),
                              field<&S::playback_duration>("playback_duration_seconds"),
                              field<&S::yaw>("yaw_degrees"),
                              field<&S::pitch>("pitch_degrees"),
                              field<&S::splat>("splat_camera_position"),
                              field<&S::fps>("fps"),
                              field<&S::schedule_status>("schedule_status"),
                              field<&S::override_remaining>("schedule_override_remaining_seconds"),
                              field<&S::schedule_entry_id>("active_schedule_entry_id"),
                              field<&S::consumer_connected>("intuiface_consumer_connected"),
                              field<&S::texture_state>("shared_texture_state"),
                              field<&S::live_scene>("live_scene"),
                              field<&S::object_scene>("object_scene"),
                              field<&S::mosaic>("mosaic_resolution"),
                              field<&S::active_jobs>("active_jobs_count"),
                              field<&S::uptime>("uptime_seconds"),
                          });
    return r;
  }
};

}  // namespace ostrel::json

namespace ostrel::api {

float normalized_yaw_degrees(float yaw) {
  return std::fmod(std::fmod(yaw + 180.0f, 360.0f) + 360.0f, 360.0f) - 180.0f;
}

std::string build_status_response(const runtime::SharedStateHandle& state) {
  const StatusCopy copy = state.with_read([](const runtime::SharedState& s) { return copy_status(s); });
  return json::compact_text(json::to_text(copy));
}

HandlerResult get_status(ApiRequest& request) {
  auto context = extract_api_context(request);
  if (!context) return Reply(std::move(context.error()));
  return Reply(json_text_response(build_status_response(context->state)));
}

}  // namespace ostrel::api
