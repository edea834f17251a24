#include "app/loop_services.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "app/log_target.h"
#include "app/shown.h"
#include "intuiface/intuiface_player.h"
#include "json/json.h"
#include "platform/process_exit.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "scenes/scenes.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

namespace {

// An optional text as the log lines show it: None, or Some("...") with quotes, backslashes and
// control characters escaped.
std::string debug_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + json::text::debug_quoted(*text) + ")";
}

class BuiltInSceneModules final : public SceneModules {
 public:
  SceneModulesSummary describe(const runtime::SharedState& s, const renderer::Renderer&) const override {
    SceneModulesSummary out;
    s.live_scene.with_read([&](const std::optional<scenes::LiveSceneInfo>& scene) {
      if (scene)
        out.live_scene = std::string(scenes::live_scene_provider_debug(scene->provider)) + ":" + scene->title;
    });
    s.object_scene.with_read([&](const model_asset::ObjectScene& scene) {
      out.objects = scene.objects.size();
      out.environment = scene.environment.has_value();
    });
    return out;
  }
  void unload_object_meshes(renderer::Renderer& r) override {
    // Dropping the environment changes nothing the walls show: the viewer stays where it was.
    renderer::set_walkable_environment(r, std::nullopt);
    renderer::sync_object_meshes(r, {});
  }
  void clear_object_scene(runtime::SharedState& s) override {
    // Objects and selection first, then the environment, each under the scene's own lock.
    s.object_scene.with_write(
        [](model_asset::ObjectScene& scene) { model_asset::clear_scene_objects(scene); });
    s.object_scene.with_write([](model_asset::ObjectScene& scene) { scene.environment.reset(); });
  }
};

// Every way of clearing the projection takes a new content-load stamp, so that a picture still
// decoding for an earlier load can never come back onto the cleared projection.
void supersede_pending_loads(const LoopServices& services) { services.content_loads->begin_load(); }

// The renderer lets go of its splat scene, and the draw-order worker of it.
void drop_splat_scene_and_order(const LoopServices& services, const runtime::SharedStateHandle& state,
                                renderer::Renderer& r) {
  drop_splat_scene(state, r);
  services.splat_order->scene_shown(state, nullptr);
}

}  // namespace

void unload_active_modules(const LoopServices& services, const runtime::SharedStateHandle& state,
                           renderer::Renderer& r, std::string_view reason) {
  // 1. What is active. The worker's status and the scene areas' locks are taken while the shared
  // state's read lock is held (the lock order of the runtime), none of them after this step.
  const auto stream = video_stream_view(services, state);
  struct Seen {
    std::optional<std::string> content;
    SceneModulesSummary scenes;
  };
  Seen seen = state.with_read([&](const runtime::SharedState& s) {
    Seen out;
    if (s.current_content) out.content = s.current_content->title;
    out.scenes = services.scenes->describe(s, r);
    return out;
  });
  if (const auto& splats = r.splats.loaded())
    seen.scenes.splat = fmt::format("{} splats ({})", splats->splat_count, splats->format);
  const std::optional<std::string> video =
      stream ? std::optional<std::string>(video_stream::stream_state_variant_name(stream->state))
             : std::nullopt;
  log::info(
      kTarget,
      "Unloading active modules before {}: content={}, video={}, live_scene={}, objects={}, environment={}, "
      "splat={}",
      reason, debug_text(seen.content), debug_text(video), debug_text(seen.scenes.live_scene),
      seen.scenes.objects, seen.scenes.environment, debug_text(seen.scenes.splat));

  // 2. The video stops; an existing worker stays, idle.
  supersede_pending_loads(services);
  stop_video_worker(services, state, r, true);

  // 3. The renderer lets go of every kind of content.
  drop_splat_scene_and_order(services, state, r);
  clear_walls(state, r);
  services.scenes->unload_object_meshes(r);

  // 4. The shared record follows, in one write.
  state.with_write([&](runtime::SharedState& s) {
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) { l.reset(); });
    services.scenes->clear_object_scene(s);
    move_splat_camera_to(s, {0.0f, 0.0f, 0.0f});
    s.current_content.reset();
    s.video_loading_started = false;
    s.video_frame_active = false;
    set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
    s.active_playlist.reset();
    mark_manual_override(s);
  });

  set_projection_window_visible(state, false);
  publish_status(state);
}

void stop_native_content(const LoopServices& services, const runtime::SharedStateHandle& state,
                         renderer::Renderer& r) {
  supersede_pending_loads(services);
  stop_video_worker(services, state, r, true);
  drop_splat_scene_and_order(services, state, r);
  clear_walls(state, r);
  state.with_write([&](runtime::SharedState& s) {
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) { l.reset(); });
    move_splat_camera_to(s, {0.0f, 0.0f, 0.0f});
    s.current_content.reset();
    set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
    mark_manual_override(s);
  });
  set_projection_window_visible(state, false);
  publish_status(state);
}

void fall_back_to_black(const LoopServices& services, const runtime::SharedStateHandle& state,
                        renderer::Renderer& r) {
  supersede_pending_loads(services);
  stop_video_worker(services, state, r, true);
  drop_splat_scene_and_order(services, state, r);
  clear_walls(state, r);
  state.with_write([](runtime::SharedState& s) {
    set_states(s, runtime::PlaybackState::Idle, runtime::RuntimeState::Idle);
    s.current_content.reset();
  });
}

void mark_manual_override(runtime::SharedState& s) {
  const auto now = std::chrono::steady_clock::now();
  if (s.schedule_status == playlist::ScheduleStatus::Active) {
    s.schedule_status = playlist::ScheduleStatus::Overridden;
    s.override_started_at = now;
  }
  s.last_manual_action_at = now;
  s.pending_decision.reset();
}

void ContentLoadTracker::note_delivery(const image::EquirectImage* image, std::uint64_t stamp) {
  std::lock_guard lock(mutex_);
  in_flight_[image] = stamp;
}

std::optional<std::uint64_t> ContentLoadTracker::take_delivery(const image::EquirectImage* image) {
  std::lock_guard lock(mutex_);
  const auto it = in_flight_.find(image);
  if (it == in_flight_.end()) return std::nullopt;
  const std::uint64_t stamp = it->second;
  in_flight_.erase(it);
  return stamp;
}

SceneModules& built_in_scene_modules() {
  static BuiltInSceneModules modules;
  return modules;
}

void stop_intuiface_player(const runtime::SharedStateHandle& state) {
  const auto configured =
      state.with_read([](const runtime::SharedState& s) { return s.config.intuiface_player_path; });
  if (const auto exe = intuiface::find_intuiface_player_exe(configured);
      exe && intuiface::is_intuiface_player_running(*exe)) {
    if (auto ended = intuiface::close_intuiface_player(*exe))
      intuiface::wait_for_intuiface_player_exit(*ended);
    else
      log::warn(intuiface::kPlayerLogTarget,
                "Could not stop Intuiface Player before native viewer activation: {}", ended.error());
  }
  set_projection_window_visible(state, true);
}

std::optional<video_stream::StreamView> video_stream_view(const LoopServices& services,
                                                          const runtime::SharedStateHandle& state) {
  const auto worker = state.with_read([](const runtime::SharedState& s) { return s.video_worker; });
  return services.video->stream(worker);
}

void send_video(const LoopServices& services, const runtime::SharedStateHandle& state,
                video_stream::VideoCommand command) {
  const auto worker = state.with_read([](const runtime::SharedState& s) { return s.video_worker; });
  services.video->send(worker, std::move(command));
}

void stop_video_worker(const LoopServices& services, const runtime::SharedStateHandle& state,
                       renderer::Renderer& r, bool clear_current_content) {
  const auto worker = state.with_read([](const runtime::SharedState& s) { return s.video_worker; });
  services.video->stop(worker);
  renderer::clear_video_frames(r);
  state.with_write([&](runtime::SharedState& s) {
    leave(s, runtime::ShownContent::Video);
    s.video_frame_active = false;
    s.video_loading_started = false;
    if (clear_current_content) s.current_content.reset();
  });
}

std::shared_ptr<video_stream::VideoWorkerHandle> acquire_video_worker(
    const LoopServices& services, const runtime::SharedStateHandle& state,
    std::string_view missing_tools_warning) {
  auto [worker, tools, overrides] = state.with_read([](const runtime::SharedState& s) {
    // Only the loopback entries, as every other client gets them (start-up warned of the rest).
    return std::tuple{s.video_worker, s.tools,
                      util::loopback_resolve_overrides(s.config.test_resolve_overrides)};
  });
  if (worker) return worker;
  if (!tools.ytdlp || !tools.ffmpeg) {
    log::warn(kTarget, "{}", missing_tools_warning);
    return nullptr;
  }
  // The thread starts outside the lock; only the loop thread writes the handle.
  worker = services.video->spawn(*tools.ytdlp, *tools.ffmpeg, overrides);
  state.with_write([&](runtime::SharedState& s) { s.video_worker = worker; });
  return worker;
}

bool start_local_playback(const LoopServices& services, const runtime::SharedStateHandle& state,
                          std::string_view context) {
  struct Video {
    std::string path;
    float yaw_offset = 0.0f;  // degrees
  };
  const auto video = state.with_read([](const runtime::SharedState& s) -> std::optional<Video> {
    if (!s.current_content || s.current_content->type != content::ContentType::Video360) return std::nullopt;
    return Video{s.current_content->local_path, s.current_content->initial_yaw_offset};
  });
  if (!video) return false;
  const auto& path = video->path;
  const auto worker = acquire_video_worker(
      services, state, fmt::format("yt-dlp or ffmpeg not found — cannot play local video ({})", context));
  if (!worker) return false;
  // Whatever was on the walls goes; the first uploaded frame shows the video, turned by the
  // item's own offset (none for an item without one, whatever was shown before).
  services.video->send(worker, video_stream::VideoCommand::PlayLocal{path});
  services.content_loads->note_worker_source_sent();
  state.with_write([&](runtime::SharedState& s) {
    show_nothing(s);
    turn_content(s, video->yaw_offset);
    s.video_loading_started = true;
    s.video_frame_active = true;
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    s.last_error.reset();
    s.last_error_code.reset();
    mark_manual_override(s);
  });
  return true;
}

namespace {

// The stored playback position and duration follow the active video, so the status answer
// reports where it is; they go back to 0 once no video is active.
void forget_playback_progress(const runtime::SharedStateHandle& state) {
  const bool stale = state.with_read([](const runtime::SharedState& s) {
    return s.playback_position_secs != 0.0 || s.playback_duration_secs != 0.0;
  });
  if (!stale) return;
  state.with_write([](runtime::SharedState& s) {
    s.playback_position_secs = 0.0;
    s.playback_duration_secs = 0.0;
  });
}

constexpr double kPositionStepSecs = 0.25;

void follow_stream_progress(const video_stream::StreamView& stream, const runtime::SharedStateHandle& state) {
  const double position = std::isfinite(stream.position_secs) ? stream.position_secs : 0.0;
  const double duration =
      stream.duration_secs && std::isfinite(*stream.duration_secs) ? *stream.duration_secs : 0.0;
  const bool ended = stream.state == video_stream::StreamState::Ended;
  // The position is stored in steps of a quarter second, so that a playing video does not take
  // the shared state's write lock on every frame.
  const auto [moved, leaves_playing] = state.with_read([&](const runtime::SharedState& s) {
    return std::pair{std::abs(s.playback_position_secs - position) >= kPositionStepSecs ||
                         (ended && s.playback_position_secs != position) ||
                         s.playback_duration_secs != duration,
                     ended && (s.state == runtime::RuntimeState::Playing ||
                               s.playback_state == runtime::PlaybackState::Playing)};
  });
  if (!moved && !leaves_playing) return;
  state.with_write([&](runtime::SharedState& s) {
    s.playback_position_secs = position;
    s.playback_duration_secs = duration;
    // A clip that ended by itself is no longer playing: the runtime state says stopped, while
    // the walls keep its last frame until something else is shown.
    if (leaves_playing) set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
  });
  if (leaves_playing) {
    log::info(kTarget, "Video ended; runtime state is now stopped");
    publish_status(state);
  }
}

}  // namespace

void follow_video_worker(const LoopServices& services, const runtime::SharedStateHandle& state,
                         renderer::Renderer& r) {
  const auto [worker, active, awaiting] = state.with_read([](const runtime::SharedState& s) {
    return std::tuple{s.video_worker, s.video_frame_active, s.video_loading_started};
  });
  if (!worker) return;
  // The frame is taken out whatever happens to it, so that a stale one is never drawn later.
  const video_stream::SharedFrame frame = services.video->take_frame(worker);
  if (!active) {
    forget_playback_progress(state);
    return;
  }
  if (frame) show_video_frame(state, r, frame);
  const auto stream = services.video->stream(worker);
  // A failure is taken over once: the playback stays the active one (the playback state then
  // reads the worker's error), but nothing waits for it any more. A video that fails after it
  // started (its server went away) is taken over the same way, keeping its last frame shown.
  const bool failed_later = !awaiting && stream && stream->state == video_stream::StreamState::Error &&
                            state.with_read([](const runtime::SharedState& s) {
                              return s.state == runtime::RuntimeState::Playing;
                            });
  const auto failure =
      awaiting || failed_later ? services.video->failure(worker) : std::optional<std::string>{};
  if (!failure) {
    if (stream) follow_stream_progress(*stream, state);
    return;
  }
  // A video that cannot start leaves the walls black and says why.
  log::warn(kTarget, "Video playback failed: {}", *failure);
  state.with_write([&](runtime::SharedState& s) {
    if (awaiting) show_nothing(s);
    s.video_loading_started = false;
    s.last_error = *failure;
    const auto colon = failure->find(':');
    if (colon != std::string::npos && colon > 0 &&
        failure->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == colon)
      s.last_error_code = failure->substr(0, colon);
    else
      s.last_error_code.reset();
    set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
  });
  publish_status(state);
}

}  // namespace ostrel::app
