// The application state shared by the main thread, the control server and the background
// threads: one `SharedState` record behind one reader-writer lock, reached only inside a lock
// scope through `SharedStateHandle::with_read` / `with_write`, so no reference outlives the lock.
// The records that threads other than the loop write on their own (Street View, the live scene,
// the object scene, the download jobs, the tool progress, the shared frames) have locks of their
// own inside it; a holder copies their handle out and locks them after releasing this lock.
//
// Who writes what is written beside each group below. "The loop" is the thread that runs the
// window (or offscreen) loop and its command dispatcher: every change of the view, of playback
// and of what is shown goes through a `RuntimeCommand` to it. What the walls show is the record
// `WallsShown` (runtime/walls_shown.h) that this one is, with its writers listed there.
//
// Lock order where two locks are held: this lock first, then an inner lock (`Guarded<T>`: the
// download jobs, the Street View state, ...); the diagnostics journal inside any lock, the log
// file innermost. Never hold the lock across I/O, an await, a GPU call or a child process,
// except where a caller documents it (the shutdown saves the settings under the write lock).
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/data_folder.h"
#include "content/content.h"
#include "playlist/playlist.h"
#include "profile/profile.h"
#include "runtime/pairing_session.h"
#include "runtime/pointer_drag.h"
#include "runtime/runtime_command.h"
#include "runtime/walls_shown.h"
#include "util/channel.h"
#include "util/expected.h"
#include "util/guarded.h"

// The records of the domain areas that the shared state holds behind their own locks or handles.
// They are named here without their definitions, so that a file reaching the shared state compiles
// against only the areas it uses itself: a file that reads one of them includes that area's header.
namespace ostrel::dxgi_bridge {
struct SharedTextureInfo;
}
namespace ostrel::intuiface {
struct LaunchJobEntry;
struct ActivePlayerCache;
}  // namespace ostrel::intuiface
namespace ostrel::media_pipeline {
struct MediaJob;
class DownloadRuns;
}  // namespace ostrel::media_pipeline
namespace ostrel::model_asset {
struct ObjectScene;
}
namespace ostrel::scenes {
struct LiveSceneInfo;
}
namespace ostrel::sketchfab {
struct SketchfabAuthState;
}
namespace ostrel::streetview {
struct StreetViewState;
}
namespace ostrel::tool_downloader {
struct ToolDownloadState;
}
namespace ostrel::video_stream {
struct VideoWorkerHandle;
}

namespace ostrel::runtime {

// ---- The record ---------------------------------------------------------------------------------

// The yt-dlp and ffmpeg executables, located at start-up or fetched later by the tool bootstrap.
struct ToolPaths {
  std::optional<std::filesystem::path> ytdlp;
  std::optional<std::filesystem::path> ffmpeg;
};

struct SharedState : WallsShown {
  // Every record below with its own lock is created here, so that no holder ever meets an empty one.
  SharedState();

  // -- runtime: written by the loop (the states are in WallsShown)
  config::RuntimeMode mode = config::RuntimeMode::Standalone;
  std::optional<std::string> last_error;  // shown by the status endpoint
  std::optional<std::string> last_error_code;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  // Exponential average of frames per second, written by the rendering loop at most once a second.
  float fps = 0.0f;

  // -- settings and folders (the authoritative settings after start-up): folders fixed at
  // start-up; settings written by the settings routes, the wizard and the shutdown's save
  config::Config config;
  config::DataPaths paths;
  std::filesystem::path profiles_dir;
  std::filesystem::path logs_dir;
  std::uint16_t rest_port = 8080;

  // -- profiles: written by start-up and by the loop (activation, the wizard)
  std::optional<profile::RoomProfile> active_profile;  // replaced whole
  bool profile_changed = false;                        // asks the window loop for a renderer profile update
  std::vector<profile::RoomProfileSummary> profile_summaries;  // replaced only during start-up

  // -- content and playback: `current_content` and the playback fields by the loop; `library`
  // by the content and media routes and the download jobs' registration (API and job threads)
  std::optional<content::ContentItem> current_content;
  std::vector<content::ContentItem> library;
  double playback_position_secs = 0.0;
  double playback_duration_secs = 0.0;
  float playback_rate = 1.0f;

  // -- input: the touch drag in progress on the projection, written by the touch gestures (the
  // view itself is in WallsShown)
  PointerDragState pointer_drag;

  // -- flags: written by the loop; `shutdown_requested` by begin_shutdown on any thread
  bool video_frame_active = false;     // a local or streamed video playback runs
  bool video_loading_started = false;  // a video load began and the worker has not reported yet
  bool shutdown_requested = false;     // set by begin_shutdown

  // -- video and tools: the worker handle by the loop, the tool paths by start-up and the tool
  // bootstrap thread
  std::shared_ptr<video_stream::VideoWorkerHandle> video_worker;  // null while no worker runs
  ToolPaths tools;
  // The tool installation's progress, written by the bootstrap thread, read by the operator window.
  Guarded<tool_downloader::ToolDownloadState> tool_download;
  // The download jobs in creation order: appended by the download routes, then written by each
  // job's own thread and by the cancel route and shutdown (see MediaJob).
  Guarded<std::vector<media_pipeline::MediaJob>> media_jobs;
  // The running download jobs' stop handles, reached by the cancel route and shutdown.
  std::shared_ptr<media_pipeline::DownloadRuns> download_runs;

  // -- the runtime command channel's sender (set once by start-up, cloned by its readers)
  std::optional<RuntimeCommandSender> loop_command_sender;

  // -- playlists and schedules: the lists by the playlist and schedule routes; what runs
  // (`active_playlist`, the schedule status and decisions) by the loop's playlist commands and
  // its app tick, which read the lists and write these in one step under this lock
  std::vector<playlist::Playlist> playlists;
  std::optional<playlist::ActivePlaylist> active_playlist;
  std::vector<playlist::ScheduleEntry> schedules;
  playlist::ScheduleConfig schedule_config;
  playlist::ScheduleStatus schedule_status = playlist::ScheduleStatus::Idle;
  std::optional<Uuid> active_schedule_entry_id;  // the entry followed (or followed before an override)
  // A schedule change held back while the playing playlist of the previous entry finishes its
  // current item.
  std::optional<playlist::ScheduleTarget> pending_decision;
  std::optional<std::chrono::steady_clock::time_point> override_started_at;
  std::optional<std::chrono::steady_clock::time_point> last_manual_action_at;

  // -- scenes: each record under its own lock; writers in its own header
  // The Street View record with its own lock (taken after this one); see streetview.h.
  Guarded<streetview::StreetViewState> street_view;
  Guarded<std::optional<scenes::LiveSceneInfo>> live_scene;
  std::uint64_t sweep_generation = 0;
  Guarded<model_asset::ObjectScene> object_scene;
  // The Sketchfab sign-in, written only by its sign-in routes (sketchfab/sketchfab.h); never saved.
  Guarded<sketchfab::SketchfabAuthState> sketchfab_auth;

  // -- the `state` push every WebSocket client follows; copies share one broadcast
  StatusBroadcast status_events{kStatusBroadcastCapacity};

  // -- Intuiface experience launches in creation order: appended by the launch route, then
  // written by each job's task and by the cancel route; never saved (intuiface/launch_jobs.h).
  Guarded<std::vector<intuiface::LaunchJobEntry>> launch_jobs;
  // The Player checks that came back positive, written only by the launch jobs' Player check
  // (intuiface/launch_runner.h); never saved.
  Guarded<intuiface::ActivePlayerCache> active_players;

  // -- Intuiface shared frames and remote pairing
  // The offscreen mode's shared-frame record with its own lock (taken after this one); its
  // writers are listed in dxgi_bridge.h.
  Guarded<dxgi_bridge::SharedTextureInfo> shared_texture;
  PairingSession pairing;
};

// The one shared handle to the record; copies share the same state.
using SharedStateHandle = Guarded<SharedState>;

// A fresh state record holding copies of the settings and the folder paths (start values of
// every other field as declared above).
SharedState new_shared_state_record(const config::Config& config, const config::DataPaths& paths,
                                    config::RuntimeMode mode);
// The same record, shared.
SharedStateHandle make_shared_state(const config::Config& config, const config::DataPaths& paths,
                                    config::RuntimeMode mode);

// Saves the shared settings to the settings file with `last_profile_id` set to the active
// profile's id when that profile has its file in the profiles folder, and `last_content_id` to
// the current content item's id (when there is one);
// the shared record itself is not changed. The caller holds the shared state's write lock:
// call it on the record that `with_write` hands over.
expected<void, std::string> persist_config(const SharedState& state);
// What persist_config writes: a copy of the shared settings with `last_profile_id` and
// `last_content_id` filled in, for a caller that saves after releasing the lock.
config::Config config_to_persist(const SharedState& state);

}  // namespace ostrel::runtime
