// What the walls show: the one record of the view, the walk camera, the content on the walls
// with its own turn, the playback and runtime states and whether the projection is drawn at all.
// It is part of the shared state (`SharedState` is one), read by every thread under the shared
// lock, and each frame's renderer inputs are made from it (app::frame_inputs_of).
//
// Writers. Every field is changed only through the functions of app/shown.h, which the dispatch
// groups, the loop services, the schedule step and the picture decode call, on the loop thread;
// other threads send a `RuntimeCommand`. The one exception is named at its field: the runtime
// state set by the start-up (safe mode, the chosen profile) before the loop runs.
//
//   field                        written by (app/shown.h)
//   yaw, pitch, eye level, zoom  set_yaw, turn_yaw, turn_pitch, set_eye_level, lock_content_zoom,
//                                reset_view
//   splat_camera_position        move_splat_camera_to, reset_view, show_splat_scene
//   walk_camera_position         walk_to, show_environment
//   content_mode                 show, show_nothing, leave, show_loaded, show_video_frame,
//                                show_splat_scene, drop_video_frames, drop_splat_scene, clear_walls,
//                                show_environment
//   content_yaw_offset_degrees   turn_content, show_splat_scene
//   state, playback_state        set_states, set_playback, set_runtime_state, report_playback_failure
//   projection_window_visible    set_projection_window_visible, start_hidden
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel::runtime {

// ---- States shown by the status endpoint ------------------------------------------------------

enum class RuntimeState : std::uint8_t {
  Idle = 0,
  Playing = 1,
  Paused = 2,
  Stopped = 3,
  Calibrating = 4,
  SafeMode = 5,
  Error = 6,
  ShuttingDown = 7,
};
// "idle", "playing", "paused", "stopped", "calibrating", "safe_mode", "error", "shutting_down".
std::string_view runtime_state_name(RuntimeState state);

enum class PlaybackState : std::uint8_t { Idle = 0, Stopped = 1, Playing = 2, Paused = 3 };
// "idle", "stopped", "playing", "paused".
std::string_view playback_state_name(PlaybackState state);

// What the walls' content pass draws: the calibration test pattern, the loaded panorama, the
// newest video frame, the loaded splat scene, or nothing (black, or transparent under objects).
enum class ShownContent : std::uint8_t { TestPattern = 0, Picture = 1, Video = 2, SplatScene = 3, None = 4 };

struct WallsShown {
  // -- the view camera: the one copy of the view (other threads send SetYaw, YawDelta, ...)
  float yaw_degrees = 0.0f;
  float pitch_degrees = 0.0f;                                    // kept within +-55
  std::array<float, 3> splat_camera_position{0.0f, 0.0f, 0.0f};  // metres
  float eye_level_offset_m = 0.0f;                               // metres, within +-1.5
  float content_zoom = 1.0f;

  // -- the walk camera: where the viewer stands inside the walkable environment, metres; it
  // stays where it was when the environment is dropped
  std::array<float, 3> walk_camera_position{0.0f, 1.6f, 0.0f};

  // -- the content on the walls and its own turn (a library item's or a scanned space's yaw
  // offset), degrees; a content change sets both
  ShownContent content_mode = ShownContent::None;
  float content_yaw_offset_degrees = 0.0f;

  // -- playback and runtime: `state` is also set by the start-up (safe mode, the first state)
  // before the loop runs, and by the shutdown (ShuttingDown) on the thread that begins it
  RuntimeState state = RuntimeState::Idle;
  PlaybackState playback_state = PlaybackState::Idle;

  // -- visibility: projection content is drawn only while true (hidden = a transparent frame)
  bool projection_window_visible = true;
};

}  // namespace ostrel::runtime
