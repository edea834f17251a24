// What the window loop needs from subsystems that live elsewhere (shutdown, safe mode, the app
// tick, the Intuiface player, the video worker), passed in as callables so that start-up wires
// the real ones. Each has a default that does the least the loop needs on its own.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_payloads.h"
#include "app/shared_state.h"
#include "config/config.h"
#include "image/decode_job.h"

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

// What the loop asks of the video worker, when one runs.
enum class VideoControl { Resume, Pause, Stop };

// The loop's bookkeeping of content loads, shared with the decode threads: the load stamps, and
// the stamp of each decoded picture on its way to the loop, so that a picture whose load was
// superseded meanwhile is never shown.
class ContentLoadTracker {
 public:
  ContentLoadTracker() : sequence_(std::make_shared<image::LoadSequence>()) {}
  // Loop thread: a new content load begins; every earlier stamp is stale.
  std::uint64_t begin_load() { return sequence_->begin_load(); }
  std::shared_ptr<const image::LoadSequence> sequence() const { return sequence_; }
  bool is_latest(std::uint64_t stamp) const { return sequence_->is_latest(stamp); }
  // Decode thread: the picture about to be sent belongs to the load `stamp`.
  void note_delivery(const EquirectImage* image, std::uint64_t stamp);
  // Loop thread: the stamp noted for the picture (removed), none for a picture from elsewhere.
  std::optional<std::uint64_t> take_delivery(const EquirectImage* image);
  // Loop thread: a play request for the newest load came before its picture was ready.
  void note_play_requested() { play_requested_stamp_ = sequence_->latest(); }
  bool play_requested(std::uint64_t stamp) const { return play_requested_stamp_ == stamp && stamp != 0; }

 private:
  std::shared_ptr<image::LoadSequence> sequence_;
  std::mutex mutex_;
  std::map<const EquirectImage*, std::uint64_t> in_flight_;
  std::uint64_t play_requested_stamp_ = 0;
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
  // Sends a control to the running video worker (nothing without one).
  std::function<void(const SharedStateHandle&, VideoControl)> video_control;
  // Stops the video worker's playback and takes its frames off the renderer's path; clears
  // `current_content` when asked. The worker stays alive, idle.
  std::function<void(const SharedStateHandle&, bool clear_current_content)> stop_video_worker;
  // (Re)starts the current item's local video on the video worker (creating it when none runs);
  // true when playback was started. The context text names the run mode in warnings.
  std::function<bool(const SharedStateHandle&, renderer::Renderer&, std::string_view context)> start_local_playback;
  // Content-load stamps shared with the decode threads.
  std::shared_ptr<ContentLoadTracker> content_loads;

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
