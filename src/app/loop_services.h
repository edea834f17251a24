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
  bool stream_idle = true;                                         // the worker's state is Idle
  bool is_live = false;
  double position_secs = 0.0;  // seconds
  // The worker's own name of its stream state ("Idle", "Resolving", "Buffering", "Playing",
  // "Paused", "Ended", "Error"), as log lines show it.
  std::string state_name = "Idle";
};

// What the scene areas (Gaussian splats, live scenes, 3D objects and their environment) have
// loaded, as the unload log line reports it.
struct SceneModulesSummary {
  std::optional<std::string> live_scene;  // "{provider}:{title}", provider "SuperSplat" or "Matterport"
  std::size_t objects = 0;                // scene objects
  bool environment = false;               // a walkable environment is loaded
  std::optional<std::string> splat;       // "{count} splats ({format})"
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
  // Loop thread: a pause or stop came after that play request; the picture stays staged.
  void clear_play_request() { play_requested_stamp_ = 0; }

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
  std::function<void(const SharedStateHandle&, const std::filesystem::path& profiles_dir,
                     config::RuntimeMode)>
      run_safe_mode;
  // The periodic app tick (consumer heartbeat, schedules, playlists), at most every 100 ms.
  std::function<void(const SharedStateHandle&, renderer::Renderer&)> app_tick;
  // Closes a running Intuiface player (up to 2 s) and shows the projection window.
  std::function<void(const SharedStateHandle&)> stop_intuiface_player;
  // Clears every kind of native content before the Intuiface player takes the screen (video,
  // splats, picture, live scene, current content); the caller then hides the projection and
  // publishes the status.
  std::function<void(const SharedStateHandle&, renderer::Renderer&)> stop_native_content;
  // Unloads the active modules (video, splats, picture, live scene, objects) with a reason,
  // logs what was active, hides the projection and publishes the status.
  std::function<void(const SharedStateHandle&, renderer::Renderer&, std::string_view reason)>
      unload_active_modules;
  // What the schedule shows when it has nothing to show: stops the video, unbinds the content
  // and leaves the states idle with no current item.
  std::function<void(const SharedStateHandle&, renderer::Renderer&)> fall_back_to_black;

  // The scene areas' parts of clearing the projection; the defaults cover what this build holds.
  // Called with the shared state's read lock held (the areas take their own locks inside it).
  std::function<SceneModulesSummary(const SharedState&, const renderer::Renderer&)> describe_scene_modules;
  // Drops the renderer's Gaussian splat scene and puts the splat camera back at the origin.
  std::function<void(renderer::Renderer&)> clear_splat_scene;
  // Evicts every object mesh (as a sync with an empty object list) and drops the renderer's
  // walkable environment.
  std::function<void(renderer::Renderer&)> unload_object_meshes;
  // Empties the object scene (objects, selection, environment). Called with the shared state's
  // write lock held; takes the object scene's own lock inside it.
  std::function<void(SharedState&)> clear_object_scene;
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
  std::function<bool(const SharedStateHandle&, renderer::Renderer&, std::string_view context)>
      start_local_playback;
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

// The schedule bookkeeping of an operator action: an active schedule becomes overridden from now
// on, the last manual action is now, and a held-back schedule target is dropped. Called with the
// shared state's write lock held, on the record `with_write` hands over.
void mark_manual_override(SharedState& s);

// Shows or hides the projection content of the window (hidden = cleared transparent); logs
// "Projection window shown" / "Projection window hidden" when the stored flag changes. The
// window loop keeps the window itself mapped whatever the flag. Loop thread.
void set_projection_window_visible(const SharedStateHandle& state, bool visible);

}  // namespace ostrel::app
