#include "app/loop_services.h"

#include <chrono>
#include <thread>

#include "platform/process_exit.h"
#include "renderer/renderer.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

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
  state.with_write([visible](SharedState& s) { s.projection_window_visible = visible; });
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
    out.stop_intuiface_player = [](const SharedStateHandle& state) { set_projection_window_visible(state, true); };
  if (!out.unload_active_modules)
    out.unload_active_modules = [](const SharedStateHandle& state, renderer::Renderer& r, std::string_view reason) {
      r.content_mode = renderer::RenderContentMode::None;
      state.with_write([](SharedState& s) {
        s.video_frame_active = false;
        s.video_loading_started = false;
        s.current_content.reset();
      });
      (void)reason;
    };
  if (!out.stop_native_content)
    out.stop_native_content = [](const SharedStateHandle& state, renderer::Renderer& r) {
      r.content_mode = renderer::RenderContentMode::None;
      state.with_write([&](SharedState& s) {
        s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) { l.reset(); });
        s.splat_camera_position = r.splat_camera_position;
        s.current_content.reset();
        s.playback_state = PlaybackState::Stopped;
        s.state = RuntimeState::Stopped;
        s.video_frame_active = false;
        s.video_loading_started = false;
      });
    };
  if (!out.write_search_results_cache)
    out.write_search_results_cache = [](const std::filesystem::path&, const std::string&,
                                        std::vector<media_pipeline::YoutubeSearchResult>) {};
  if (!out.stop_requested) out.stop_requested = [] { return false; };
  if (!out.video_stream) out.video_stream = [](const SharedStateHandle&) { return std::optional<VideoStreamView>{}; };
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
    out.start_local_playback = [](const SharedStateHandle& state, renderer::Renderer&, std::string_view context) {
      const auto [is_video, tools] = state.with_read([](const SharedState& s) {
        return std::pair{s.current_content && s.current_content->type == content::ContentType::Video360, s.tools};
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
  return out;
}

}  // namespace ostrel::app
