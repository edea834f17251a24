// The playback group: play, pause and stop, for the video stream when one exists and for the
// library content on screen otherwise.
#include "app/dispatch/groups.h"
#include "app/status_push.h"
#include "renderer/renderer.h"

namespace ostrel::app::dispatch {

void set_states(SharedState& s, PlaybackState playback, RuntimeState state) {
  s.playback_state = playback;
  s.state = state;
}

namespace {

// Resumes a paused stream; false when there is none to resume.
bool resume_paused_stream(const video_stream::StreamView& stream, DispatchContext& ctx) {
  if (stream.phase != video_stream::StreamView::Phase::Paused) return false;
  control_video(ctx.services, ctx.shared, video_stream::VideoControl::Resume);
  ctx.shared.with_write([](SharedState& s) {
    set_states(s, PlaybackState::Playing, RuntimeState::Playing);
    mark_manual_override(s);
  });
  build_status_snapshot(ctx.shared);
  return true;
}

// Shows the library content that is loaded: the video when its textures exist, else the
// panorama once it is uploaded. False without content.
bool show_loaded_content(DispatchContext& ctx) {
  auto& r = ctx.renderer;
  return ctx.shared.with_write([&](SharedState& s) {
    if (!s.current_content) return false;
    set_states(s, PlaybackState::Playing, RuntimeState::Playing);
    if (r.video.has_frames())
      r.content_mode = renderer::RenderContentMode::Video;
    else if (r.panorama.has_image())
      r.content_mode = renderer::RenderContentMode::Equirect;
    mark_manual_override(s);
    return true;
  });
}

}  // namespace

void apply(const RC::Play&, DispatchContext& ctx) {
  stop_intuiface_player(ctx.shared);
  if (const auto stream = video_stream_view(ctx.services, ctx.shared)) {
    if (resume_paused_stream(*stream, ctx)) return;
    if (!stream->stream_idle) return;  // resolving, buffering or playing already
  }
  if (start_local_playback(ctx.services, ctx.shared, "standalone")) {
    build_status_snapshot(ctx.shared);
    return;
  }
  if (!show_loaded_content(ctx)) return;
  ctx.services.content_loads->note_play_requested();
  build_status_snapshot(ctx.shared);
}

void apply(const RC::Pause&, DispatchContext& ctx) {
  if (const auto stream = video_stream_view(ctx.services, ctx.shared);
      stream && stream->phase == video_stream::StreamView::Phase::Playing)
    control_video(ctx.services, ctx.shared, video_stream::VideoControl::Pause);
  ctx.services.content_loads->clear_play_request();
  ctx.shared.with_write([](SharedState& s) {
    set_states(s, PlaybackState::Paused, RuntimeState::Paused);
    mark_manual_override(s);
  });
  build_status_snapshot(ctx.shared);
}

void apply(const RC::Stop&, DispatchContext& ctx) {
  if (video_stream_view(ctx.services, ctx.shared))
    control_video(ctx.services, ctx.shared, video_stream::VideoControl::Stop);
  ctx.services.content_loads->clear_play_request();
  ctx.shared.with_write([](SharedState& s) {
    set_states(s, PlaybackState::Stopped, RuntimeState::Stopped);
    s.video_loading_started = false;
    s.video_frame_active = false;
    mark_manual_override(s);
  });
  ctx.renderer.content_mode = renderer::RenderContentMode::None;
  set_projection_window_visible(ctx.shared, false);
  build_status_snapshot(ctx.shared);
}

}  // namespace ostrel::app::dispatch
