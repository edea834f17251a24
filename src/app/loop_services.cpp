#include "app/loop_services.h"

#include <chrono>
#include <thread>
#include <utility>

#include "app/status_push.h"
#include "json/json.h"
#include "platform/process_exit.h"
#include "renderer/renderer.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime";

// An optional text as the log lines show it: None, or Some("...") with quotes, backslashes and
// control characters escaped.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + json::text::debug_quoted(*text) + ")";
}

// What this build holds of the scene areas: the live scene's title (its provider is the live-scene
// area's to add); no splat scene, objects or environment yet.
SceneModulesSummary default_scene_summary(const SharedState& s, const renderer::Renderer&) {
  SceneModulesSummary out;
  s.live_scene.with_read([&](const std::optional<scenes::LiveSceneInfo>& scene) {
    if (scene) out.live_scene = scene->title;
  });
  return out;
}

// Every way of clearing the projection takes a new content-load stamp, so that a picture still
// decoding for an earlier load can never come back onto the cleared projection.
void supersede_pending_loads(const LoopServices& services) {
  if (services.content_loads) services.content_loads->begin_load();
}

void unload_active_modules_impl(const LoopServices& services, const SharedStateHandle& state,
                                renderer::Renderer& r, std::string_view reason) {
  // 1. What is active. The worker's status and the scene areas' locks are taken while the shared
  // state's read lock is held (the lock order of the runtime), none of them after this step.
  const auto stream = services.video_stream(state);
  struct Seen {
    std::optional<std::string> content;
    SceneModulesSummary scenes;
  };
  const Seen seen = state.with_read([&](const SharedState& s) {
    Seen out;
    if (s.current_content) out.content = s.current_content->title;
    out.scenes = services.describe_scene_modules(s, r);
    return out;
  });
  const std::optional<std::string> video =
      stream ? std::optional<std::string>(stream->state_name) : std::nullopt;
  log::info(
      kTarget,
      "Unloading active modules before {}: content={}, video={}, live_scene={}, objects={}, environment={}, "
      "splat={}",
      reason, debug_text(seen.content), debug_text(video), debug_text(seen.scenes.live_scene),
      seen.scenes.objects, seen.scenes.environment, debug_text(seen.scenes.splat));

  // 2. The video stops; an existing worker stays, idle.
  supersede_pending_loads(services);
  services.stop_video_worker(state, true);

  // 3. The renderer lets go of every kind of content.
  services.clear_splat_scene(r);
  renderer::clear_content(r);
  r.content_mode = renderer::RenderContentMode::None;
  services.unload_object_meshes(r);

  // 4. The shared record follows, in one write.
  const auto splat_camera = r.splat_camera_position;
  state.with_write([&](SharedState& s) {
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) { l.reset(); });
    services.clear_object_scene(s);
    s.splat_camera_position = splat_camera;
    s.current_content.reset();
    s.video_loading_started = false;
    s.video_frame_active = false;
    s.playback_state = PlaybackState::Stopped;
    s.state = RuntimeState::Stopped;
    s.active_playlist.reset();
    mark_manual_override(s);
  });

  set_projection_window_visible(state, false);
  build_status_snapshot(state);
}

void stop_native_content_impl(const LoopServices& services, const SharedStateHandle& state,
                              renderer::Renderer& r) {
  supersede_pending_loads(services);
  services.stop_video_worker(state, true);
  services.clear_splat_scene(r);
  renderer::clear_content(r);
  r.content_mode = renderer::RenderContentMode::None;
  const auto splat_camera = r.splat_camera_position;
  state.with_write([&](SharedState& s) {
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) { l.reset(); });
    s.splat_camera_position = splat_camera;
    s.current_content.reset();
    s.playback_state = PlaybackState::Stopped;
    s.state = RuntimeState::Stopped;
    mark_manual_override(s);
  });
  set_projection_window_visible(state, false);
  build_status_snapshot(state);
}

void fall_back_to_black_impl(const LoopServices& services, const SharedStateHandle& state,
                             renderer::Renderer& r) {
  supersede_pending_loads(services);
  services.stop_video_worker(state, true);
  renderer::clear_content(r);
  state.with_write([](SharedState& s) {
    s.playback_state = PlaybackState::Idle;
    s.state = RuntimeState::Idle;
    s.current_content.reset();
  });
}

}  // namespace

void mark_manual_override(SharedState& s) {
  const auto now = std::chrono::steady_clock::now();
  if (s.schedule_status == content::ScheduleStatus::Active) {
    s.schedule_status = content::ScheduleStatus::Overridden;
    s.override_started_at = now;
  }
  s.last_manual_action_at = now;
  s.deferred_schedule_target.reset();
}

void default_begin_shutdown(const SharedStateHandle& state) {
  log::info("ostrel_runtime", "Shutting down...");
  // The watchdog makes sure a stuck subsystem cannot keep the process alive.
  spawn_thread("shutdown-watchdog", [] {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    log::error("ostrel_runtime", "Shutdown watchdog expired; forcing exit");
    log::flush();
    platform::exit_now(1);
  }).detach();
  state.with_write([](SharedState& s) {
    s.state = RuntimeState::ShuttingDown;
    s.shutdown_requested = true;
    if (!s.paths.config_file.empty()) {
      if (auto saved = config::save_config(s.config, s.paths.config_file); !saved)
        log::warn("ostrel_runtime", "Failed to save settings during shutdown: {}", saved.error());
    }
  });
}

void set_projection_window_visible(const SharedStateHandle& state, bool visible) {
  // The lock is held only for the swap; the window loop keeps the window itself on screen in
  // both states (hidden only means a transparent frame).
  const bool was = state.with_write(
      [visible](SharedState& s) { return std::exchange(s.projection_window_visible, visible); });
  if (was != visible) log::info("ostrel_runtime", "Projection window {}", visible ? "shown" : "hidden");
}

void ContentLoadTracker::note_delivery(const EquirectImage* image, std::uint64_t stamp) {
  std::lock_guard lock(mutex_);
  in_flight_[image] = stamp;
}

std::optional<std::uint64_t> ContentLoadTracker::take_delivery(const EquirectImage* image) {
  std::lock_guard lock(mutex_);
  const auto it = in_flight_.find(image);
  if (it == in_flight_.end()) return std::nullopt;
  const std::uint64_t stamp = it->second;
  in_flight_.erase(it);
  return stamp;
}

LoopServices LoopServices::with_defaults() const {
  LoopServices out = *this;
  if (!out.begin_shutdown) out.begin_shutdown = default_begin_shutdown;
  if (!out.run_safe_mode)
    out.run_safe_mode = [](const SharedStateHandle&, const std::filesystem::path&, config::RuntimeMode) {
      log::warn("ostrel_runtime", "Safe-mode window unavailable in this build; leaving the projection loop");
    };
  if (!out.app_tick) out.app_tick = [](const SharedStateHandle&, renderer::Renderer&) {};
  if (!out.stop_intuiface_player)
    out.stop_intuiface_player = [](const SharedStateHandle& state) {
      set_projection_window_visible(state, true);
    };
  if (!out.write_search_results_cache)
    out.write_search_results_cache = [](const std::filesystem::path&, const std::string&,
                                        std::vector<media_pipeline::YoutubeSearchResult>) {};
  if (!out.stop_requested) out.stop_requested = [] { return false; };
  if (!out.video_stream)
    out.video_stream = [](const SharedStateHandle&) { return std::optional<VideoStreamView>{}; };
  if (!out.video_control) out.video_control = [](const SharedStateHandle&, VideoControl) {};
  if (!out.stop_video_worker)
    out.stop_video_worker = [](const SharedStateHandle& state, bool clear_current_content) {
      state.with_write([&](SharedState& s) {
        s.video_frame_active = false;
        s.video_loading_started = false;
        if (clear_current_content) s.current_content.reset();
      });
    };
  if (!out.start_local_playback)
    out.start_local_playback = [](const SharedStateHandle& state, renderer::Renderer&,
                                  std::string_view context) {
      const auto [is_video, tools] = state.with_read([](const SharedState& s) {
        return std::pair{s.current_content && s.current_content->type == content::ContentType::Video360,
                         s.tools};
      });
      if (!is_video) return false;
      if (!tools.ytdlp || !tools.ffmpeg) {
        log::warn("ostrel_runtime", "yt-dlp or ffmpeg not found — cannot play local video ({})", context);
        return false;
      }
      log::warn("ostrel_runtime", "Local video playback is not part of this build ({})", context);
      return false;
    };
  if (!out.content_loads) out.content_loads = std::make_shared<ContentLoadTracker>();
  if (!out.describe_scene_modules) out.describe_scene_modules = default_scene_summary;
  if (!out.clear_splat_scene)
    out.clear_splat_scene = [](renderer::Renderer& r) { r.splat_camera_position = {0.0f, 0.0f, 0.0f}; };
  if (!out.unload_object_meshes) out.unload_object_meshes = [](renderer::Renderer&) {};
  if (!out.clear_object_scene)
    out.clear_object_scene = [](SharedState& s) {
      s.object_scene.with_write([](model_asset::ObjectScene& scene) { scene = {}; });
    };

  // The clearing routines build on the services above; they keep their own copy of them (the
  // load tracker stays shared).
  auto base = std::make_shared<const LoopServices>(out);
  if (!out.unload_active_modules)
    out.unload_active_modules = [base](const SharedStateHandle& state, renderer::Renderer& r,
                                       std::string_view reason) {
      unload_active_modules_impl(*base, state, r, reason);
    };
  if (!out.stop_native_content)
    out.stop_native_content = [base](const SharedStateHandle& state, renderer::Renderer& r) {
      stop_native_content_impl(*base, state, r);
    };
  if (!out.fall_back_to_black)
    out.fall_back_to_black = [base](const SharedStateHandle& state, renderer::Renderer& r) {
      fall_back_to_black_impl(*base, state, r);
    };
  return out;
}

}  // namespace ostrel::app
