// What the window loop needs from subsystems that live elsewhere (shutdown, safe mode, the app
// tick, the Intuiface player, the video worker), passed in as callables so that start-up wires
// the real ones. Each has a default that does the least the loop needs on its own.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_payloads.h"
#include "app/shared_state.h"
#include "config/config.h"

namespace ostrel::renderer {
class Renderer;
}

namespace ostrel::app {

// The stream state of a running video worker, as the keys need it.
struct VideoStreamView {
  enum class Phase { Idle, Playing, Paused } phase = Phase::Idle;  // resolving/buffering count as playing
  bool stream_idle = true;         // the worker's state is Idle
  bool is_live = false;
  double position_secs = 0.0;      // seconds
};

struct LoopServices {
  // Logs "Shutting down...", starts the watchdog, marks the runtime as shutting down and saves
  // the settings. Loop thread.
  std::function<void(const SharedStateHandle&)> begin_shutdown;
  // Shows the safe-mode window and blocks until the operator acts.
  std::function<void(const SharedStateHandle&, const std::filesystem::path& profiles_dir, config::RuntimeMode)>
      run_safe_mode;
  // The periodic app tick (consumer heartbeat, schedules, playlists), at most every 100 ms.
  std::function<void(const SharedStateHandle&, renderer::Renderer&)> app_tick;
  // Closes a running Intuiface player (up to 2 s) and shows the projection window.
  std::function<void(const SharedStateHandle&)> stop_intuiface_player;
  // Clears every kind of native content before the Intuiface player takes the screen (video,
  // splats, picture, live scene, current content); the caller then hides the projection and
  // publishes the status.
  std::function<void(const SharedStateHandle&, renderer::Renderer&)> stop_native_content;
  // Unloads the active modules (video, splats, picture, live scene, objects) with a reason.
  std::function<void(const SharedStateHandle&, renderer::Renderer&, std::string_view reason)> unload_active_modules;
  // Writes a finished search's results into the search cache folder (runs on its own thread).
  std::function<void(const std::filesystem::path& cache_dir, const std::string& query_key,
                     std::vector<media_pipeline::YoutubeSearchResult> results)>
      write_search_results_cache;
  // The running video worker's stream, or nullopt without a worker.
  std::function<std::optional<VideoStreamView>(const SharedStateHandle&)> video_stream;

  // True once the process was asked to stop from outside (a signal); the loop then shuts down
  // as on a close request.
  std::function<bool()> stop_requested;

  // Every unset member replaced by its default.
  LoopServices with_defaults() const;
};

// The default shutdown step: logs "Shutting down...", starts the 10-second watchdog (exit
// status 1), sets the runtime state to shutting down and `shutdown_requested`, and saves the
// settings file. Used when start-up provides no shutdown of its own.
void default_begin_shutdown(const SharedStateHandle& state);

// Shows or hides the projection content of the window (hidden = cleared transparent).
void set_projection_window_visible(const SharedStateHandle& state, bool visible);

}  // namespace ostrel::app
