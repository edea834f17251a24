// What the window loop and the dispatcher use of the areas around them: the video worker and the
// scene areas behind their interfaces, the content-load bookkeeping, and the plain functions that
// clear the projection.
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

#include "app/splat_scene.h"
#include "config/config.h"
#include "image/decode_job.h"
#include "runtime/shared_state.h"
#include "video_stream/video_stream.h"

namespace ostrel::renderer {
class Renderer;
}

namespace ostrel::app {

// What the scene areas (Gaussian splats, live scenes, 3D objects and their environment) have
// loaded, as the unload log line reports it.
struct SceneModulesSummary {
  std::optional<std::string> live_scene;  // "{provider}:{title}", provider "SuperSplat" or "Matterport"
  std::size_t objects = 0;                // scene objects
  bool environment = false;               // a walkable environment is loaded
  std::optional<std::string> splat;       // "{count} splats ({format})", from the renderer
};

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
  void note_delivery(const image::EquirectImage* image, std::uint64_t stamp);
  // Loop thread: the stamp noted for the picture (removed), none for a picture from elsewhere.
  std::optional<std::uint64_t> take_delivery(const image::EquirectImage* image);
  // Loop thread: a play request for the newest load came before its picture was ready.
  void note_play_requested() { play_requested_stamp_ = sequence_->latest(); }
  bool play_requested(std::uint64_t stamp) const { return play_requested_stamp_ == stamp && stamp != 0; }
  // Loop thread: a pause or stop came after that play request; the picture stays staged.
  void clear_play_request() { play_requested_stamp_ = 0; }
  // Loop thread: another item was loaded over the video worker's, which was told to stop; until
  // the worker is given a new source, what its status still says (ended, failed, playing) is
  // of the item before and never decides what Play does.
  void note_worker_superseded() { worker_superseded_ = true; }
  void note_worker_source_sent() { worker_superseded_ = false; }
  bool worker_superseded() const { return worker_superseded_; }

 private:
  std::shared_ptr<image::LoadSequence> sequence_;
  std::mutex mutex_;
  std::map<const image::EquirectImage*, std::uint64_t> in_flight_;
  std::uint64_t play_requested_stamp_ = 0;
  bool worker_superseded_ = false;
};

// What the scene areas (live scenes, 3D objects and their environment) do when the projection
// is cleared; the renderer's splat scene is cleared by the loop itself.
class SceneModules {
 public:
  virtual ~SceneModules() = default;
  // Called with the shared state's read lock held (the areas take their own locks inside it).
  virtual SceneModulesSummary describe(const runtime::SharedState& s, const renderer::Renderer& r) const = 0;
  // Evicts every object mesh (as a sync with an empty object list) and drops the renderer's
  // walkable environment.
  virtual void unload_object_meshes(renderer::Renderer& r) = 0;
  // Empties the object scene (objects, selection, environment). Called with the shared state's
  // write lock held; takes the object scene's own lock inside it.
  virtual void clear_object_scene(runtime::SharedState& s) = 0;
};

// The scene areas of this build: the live scene's title, and the object scene with the
// renderer's object meshes and walkable environment.
SceneModules& built_in_scene_modules();

// The other areas the loop works with, each this build's own unless a test brings another.
struct LoopServices {
  video_stream::VideoPlayback* video = &video_stream::video_playback();
  SceneModules* scenes = &built_in_scene_modules();
  // The draw-order worker of the shown splat scene (started with the first scene).
  std::shared_ptr<SplatOrdering> splat_order = std::make_shared<SplatOrdering>();
  // Content-load stamps shared with the decode threads.
  std::shared_ptr<ContentLoadTracker> content_loads = std::make_shared<ContentLoadTracker>();
  // After a failed renderer start the loop shows the safe-mode window through this (start-up
  // sets it); without it the loop only ends.
  std::function<void(runtime::SharedStateHandle, std::filesystem::path profiles_dir, bool intuiface)>
      safe_mode_on_gpu_failure;
};

// ---- Clearing the projection (loop thread) ----------------------------------------------------

// Unloads the active modules (video, splats, picture, live scene, objects) with a reason, logs
// what was active, hides the projection and publishes the status.
void unload_active_modules(const LoopServices& services, const runtime::SharedStateHandle& state,
                           renderer::Renderer& r, std::string_view reason);
// Clears every kind of native content before the Intuiface player takes the screen (video,
// splats, picture, live scene, current content), hides the projection and publishes the status.
void stop_native_content(const LoopServices& services, const runtime::SharedStateHandle& state,
                         renderer::Renderer& r);
// What the schedule shows when it has nothing to show: stops the video, unbinds the content and
// leaves the states idle with no current item.
void fall_back_to_black(const LoopServices& services, const runtime::SharedStateHandle& state,
                        renderer::Renderer& r);
// Before the runtime puts content of its own on the projection: ends a running Intuiface Player
// (found as the routes find it) and waits up to 3 s for it to be gone, then shows the
// projection. A failed end is logged at warn and the projection is shown all the same.
// Loop thread; blocks that loop turn for the process scan and the wait.
void stop_intuiface_player(const runtime::SharedStateHandle& state);

// ---- Video (loop thread) ----------------------------------------------------------------------

// The running video worker's stream, or nullopt without a worker.
std::optional<video_stream::StreamView> video_stream_view(const LoopServices& services,
                                                          const runtime::SharedStateHandle& state);
// Sends a command to the running video worker (nothing without one).
void send_video(const LoopServices& services, const runtime::SharedStateHandle& state,
                video_stream::VideoCommand command);
// Stops the video worker's playback and takes its frames off the renderer's path and out of
// its textures; clears `current_content` when asked. The worker stays alive, idle.
void stop_video_worker(const LoopServices& services, const runtime::SharedStateHandle& state,
                       renderer::Renderer& r, bool clear_current_content);
// The running worker, or a new one when both helper tools are known (stored in the shared
// state); null with the warning `missing_tools_warning` otherwise.
std::shared_ptr<video_stream::VideoWorkerHandle> acquire_video_worker(const LoopServices& services,
                                                                      const runtime::SharedStateHandle& state,
                                                                      std::string_view missing_tools_warning);
// (Re)starts the current item's local video on the video worker (creating it when none runs);
// true when playback was started. The walls stay black until the first video frame. The
// context text names the run mode in warnings.
bool start_local_playback(const LoopServices& services, const runtime::SharedStateHandle& state,
                          std::string_view context);
// Once per drawn frame: hands the worker's newest frame to the renderer while video playback is
// on, and carries a playback failure of the worker into the shared state once (its error,
// playback stopped) so that the status shows it; the failed playback stays the active one, so
// that the playback state reads the worker's error.
void follow_video_worker(const LoopServices& services, const runtime::SharedStateHandle& state,
                         renderer::Renderer& r);

// The schedule bookkeeping of an operator action: an active schedule becomes overridden from now
// on, the last manual action is now, and a held-back schedule target is dropped. Called with the
// shared state's write lock held, on the record `with_write` hands over.
void mark_manual_override(runtime::SharedState& s);

}  // namespace ostrel::app
