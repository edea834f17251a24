// Sections: playback and runtime states; the content on the walls; the view camera; the walk
// camera; visibility.
#include "app/shown.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/content_zoom.h"
#include "app/log_target.h"
#include "model_asset/model_asset.h"
#include "util/log.h"

namespace ostrel::app {

// ---- Playback and runtime states ------------------------------------------------------------------

void set_states(runtime::SharedState& s, runtime::PlaybackState playback, runtime::RuntimeState state) {
  s.playback_state = playback;
  s.state = state;
}

void set_playback(runtime::SharedState& s, runtime::PlaybackState playback) { s.playback_state = playback; }

void set_runtime_state(runtime::SharedState& s, runtime::RuntimeState state) { s.state = state; }

void report_playback_failure(runtime::SharedState& s, std::string text) {
  s.last_error = std::move(text);
  s.playback_state = runtime::PlaybackState::Stopped;
}

// ---- The content on the walls ----------------------------------------------------------------------

void show(runtime::SharedState& s, runtime::ShownContent content) { s.content_mode = content; }

void show_nothing(runtime::SharedState& s) { s.content_mode = runtime::ShownContent::None; }

void leave(runtime::SharedState& s, runtime::ShownContent content) {
  if (s.content_mode == content) s.content_mode = runtime::ShownContent::None;
}

void turn_content(runtime::SharedState& s, float yaw_offset_degrees) {
  s.content_yaw_offset_degrees = std::isfinite(yaw_offset_degrees) ? yaw_offset_degrees : 0.0f;
}

void show_loaded(runtime::SharedState& s, const renderer::Renderer& r) {
  if (r.video.has_frames())
    s.content_mode = runtime::ShownContent::Video;
  else if (r.panorama.has_image())
    s.content_mode = runtime::ShownContent::Picture;
}

void show_video_frame(const runtime::SharedStateHandle& state, renderer::Renderer& r,
                      const video_stream::SharedFrame& shared) {
  // The frame's block stays with the renderer while it is shown, so that its bytes are sampled
  // where they lie; it goes back to the reader's pool once the next frame replaces it.
  const video_stream::VideoFrame& frame = *shared;
  if (!renderer::upload_video_frame(r, frame.width, frame.height, frame.data(), frame.uv_u_offset,
                                    frame.projection_type, frame.stereo_mode, shared))
    return;
  const bool shown = state.with_read(
      [](const runtime::SharedState& s) { return s.content_mode == runtime::ShownContent::Video; });
  if (!shown) state.with_write([](runtime::SharedState& s) { show(s, runtime::ShownContent::Video); });
}

void drop_video_frames(const runtime::SharedStateHandle& state, renderer::Renderer& r) {
  renderer::clear_video_frames(r);
  state.with_write([](runtime::SharedState& s) { leave(s, runtime::ShownContent::Video); });
}

void drop_splat_scene(const runtime::SharedStateHandle& state, renderer::Renderer& r) {
  renderer::clear_splat_scene(r);
  state.with_write([](runtime::SharedState& s) { leave(s, runtime::ShownContent::SplatScene); });
}

void clear_walls(const runtime::SharedStateHandle& state, renderer::Renderer& r) {
  renderer::clear_content(r);
  state.with_write([](runtime::SharedState& s) { show_nothing(s); });
}

void show_splat_scene(const runtime::SharedStateHandle& state, renderer::Renderer& r,
                      std::shared_ptr<const gaussian_splat::SplatScene> scene) {
  const bool has_splats =
      renderer::upload_splat_scene(r, std::move(scene)) == renderer::RenderContentMode::GaussianSplat;
  state.with_write([&](runtime::SharedState& s) {
    show(s, has_splats ? runtime::ShownContent::SplatScene : runtime::ShownContent::None);
    turn_content(s, 0.0f);
    s.splat_camera_position = {0.0f, 0.0f, 0.0f};
  });
}

// ---- The view camera --------------------------------------------------------------------------------

void set_yaw(runtime::SharedState& s, float degrees) { s.yaw_degrees = degrees; }

std::optional<float> turn_yaw(runtime::SharedState& s, float change) {
  const float yaw = s.yaw_degrees + change;
  if (!std::isfinite(yaw)) return std::nullopt;
  return s.yaw_degrees = yaw;
}

void turn_pitch(runtime::SharedState& s, float change) {
  s.pitch_degrees = std::max(-55.0f, std::min(55.0f, s.pitch_degrees + change));
}

void set_eye_level(runtime::SharedState& s, float offset_m) {
  s.eye_level_offset_m = std::clamp(offset_m, -1.5f, 1.5f);
}

void lock_content_zoom(runtime::SharedState& s) { s.content_zoom = kCalibratedZoom; }

void reset_view(runtime::SharedState& s) {
  s.yaw_degrees = 0.0f;
  s.pitch_degrees = 0.0f;
  s.splat_camera_position = {0.0f, 0.0f, 0.0f};
}

void move_splat_camera_to(runtime::SharedState& s, const renderer::Vec3& position) {
  s.splat_camera_position = position;
}

// ---- The walk camera ----------------------------------------------------------------------------------

void show_environment(const runtime::SharedStateHandle& state, renderer::Renderer& r,
                      std::optional<model_asset::WalkableEnvironment> environment) {
  const std::optional<renderer::Vec3> start =
      environment ? std::optional(environment->camera_position_m) : std::nullopt;
  renderer::set_walkable_environment(r, std::move(environment));
  if (!start) return;
  state.with_write([&](runtime::SharedState& s) {
    show_nothing(s);
    s.walk_camera_position = *start;
  });
}

void walk_to(const runtime::SharedStateHandle& state, const renderer::Vec3& position) {
  const auto scene = state.with_write([&](runtime::SharedState& s) {
    s.walk_camera_position = position;
    return s.object_scene;
  });
  scene.with_write(
      [&](model_asset::ObjectScene& sc) { (void)model_asset::move_environment_camera(sc, position); });
}

// ---- Visibility -------------------------------------------------------------------------------------------

void start_hidden(runtime::SharedState& s) { s.projection_window_visible = false; }

void set_projection_window_visible(const runtime::SharedStateHandle& state, bool visible) {
  // The lock is held only for the swap; the window loop keeps the window itself on screen in
  // both states (hidden only means a transparent frame).
  const bool was = state.with_write(
      [visible](runtime::SharedState& s) { return std::exchange(s.projection_window_visible, visible); });
  if (was != visible) log::info("ostrel_runtime", "Projection window {}", visible ? "shown" : "hidden");
}

}  // namespace ostrel::app
