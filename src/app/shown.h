// The one writer of what the walls show (runtime::WallsShown, in the shared state): the view
// camera, the walk camera, the content mode and its own turn, the playback and runtime states
// and the projection's visibility. The dispatch groups, the loop services, the schedule step and
// the picture decode change these fields only through the functions here, so each change of
// what is shown has one place that makes it; each frame's renderer inputs are read off the
// record (app/frame_view.h).
//
// Loop thread only, but for set_runtime_state, which the start-up (before the loop runs) and the
// shutdown (on the thread that begins it) also call. The functions on a `SharedState&` are called
// inside the caller's `with_write`, so that a change of several fields is one step for every
// reader.
#pragma once
#include <optional>
#include <string>

#include "renderer/renderer.h"
#include "runtime/shared_state.h"
#include "video_stream/video_stream.h"

namespace ostrel::app {

// ---- Playback and runtime states

void set_states(runtime::SharedState& s, runtime::PlaybackState playback, runtime::RuntimeState state);
void set_playback(runtime::SharedState& s, runtime::PlaybackState playback);
void set_runtime_state(runtime::SharedState& s, runtime::RuntimeState state);
// A failure the status shows: its text, with playback stopped.
void report_playback_failure(runtime::SharedState& s, std::string text);

// ---- The content on the walls

// The walls show `content` (its pass draws what the renderer has loaded for it).
void show(runtime::SharedState& s, runtime::ShownContent content);
// The walls go black (transparent under objects); the loaded content stays for a later Play.
void show_nothing(runtime::SharedState& s);
// Content of kind `content` was dropped: the walls go black if they showed it.
void leave(runtime::SharedState& s, runtime::ShownContent content);
// The shown content's own turn, degrees (a value that is not finite counts as none).
void turn_content(runtime::SharedState& s, float yaw_offset_degrees);
// The loaded content is shown again: the video while its frames exist, else the panorama once
// it is uploaded (nothing changes without either).
void show_loaded(runtime::SharedState& s, const renderer::Renderer& r);

// Hands one video frame to the renderer; the walls show the video from the first frame it takes.
// Called once per drawn frame, so the shared state is written only when the mode changes.
void show_video_frame(const runtime::SharedStateHandle& state, renderer::Renderer& r,
                      const video_stream::SharedFrame& frame);
// The renderer drops its video frames; the walls go black if they showed the video.
void drop_video_frames(const runtime::SharedStateHandle& state, renderer::Renderer& r);
// The renderer drops its splat scene; the walls go black if they showed it.
void drop_splat_scene(const runtime::SharedStateHandle& state, renderer::Renderer& r);
// The renderer unbinds every kind of content and the walls go black.
void clear_walls(const runtime::SharedStateHandle& state, renderer::Renderer& r);
// Shows a splat scene (as renderer::upload_splat_scene): the walls show it, seen from its origin,
// unturned; black for a scene without splats.
void show_splat_scene(const runtime::SharedStateHandle& state, renderer::Renderer& r,
                      std::shared_ptr<const gaussian_splat::SplatScene> scene);

// ---- The view camera (values arrive finite: the dispatcher checked them)

void set_yaw(runtime::SharedState& s, float degrees);
// The one turn rule: adds `change` (degrees) to the yaw unless the sum would leave the finite
// range (a huge change); gives the yaw taken, or none when the view stayed as it was.
std::optional<float> turn_yaw(runtime::SharedState& s, float change);
// Adds `change` (degrees) to the pitch, kept within +-55.
void turn_pitch(runtime::SharedState& s, float change);
// The eye level offset, metres, kept within +-1.5.
void set_eye_level(runtime::SharedState& s, float offset_m);
// The zoom back to the calibrated physical 1.0 (the only zoom the walls show).
void lock_content_zoom(runtime::SharedState& s);
// Yaw, pitch and the splat camera back to the start.
void reset_view(runtime::SharedState& s);
void move_splat_camera_to(runtime::SharedState& s, const renderer::Vec3& position);

// ---- The walk camera

// Makes `environment` (or none) the renderer's walkable environment; with one, the content goes
// black and the viewer stands at its camera position (none keeps the viewer where it was).
void show_environment(const runtime::SharedStateHandle& state, renderer::Renderer& r,
                      std::optional<model_asset::WalkableEnvironment> environment);
// The viewer stands at `position` (metres) inside the environment; the object scene hears it,
// under its own lock taken after the shared state's is released.
void walk_to(const runtime::SharedStateHandle& state, const renderer::Vec3& position);

// ---- Visibility

// The projection window starts hidden (pill-only); nothing is logged for this first state.
void start_hidden(runtime::SharedState& s);
// Shows or hides the projection content of the window (hidden = cleared transparent); logs
// "Projection window shown" / "Projection window hidden" when the stored flag changes. The
// window loop keeps the window itself mapped whatever the flag.
void set_projection_window_visible(const runtime::SharedStateHandle& state, bool visible);

}  // namespace ostrel::app
