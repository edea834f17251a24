// The playback group: play, pause and stop, for the video stream when one exists and for the
// library content on screen otherwise.
#include "app/dispatch/groups.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "util/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ostrel::app::dispatch {

// The status push of the commands that push one only in the window loop.
void publish_unless_offscreen(DispatchContext& ctx) {
  if (!ctx.offscreen) runtime::publish_status(ctx.shared);
}

// The player stop before native content takes the screen (none in the offscreen loop, which the
// player never covers).
void stop_player_unless_offscreen(DispatchContext& ctx) {
  if (!ctx.offscreen) stop_intuiface_player(ctx.shared);
}

// A content command's hiding of the projection (none in the offscreen loop).
void hide_projection_unless_offscreen(DispatchContext& ctx) {
  if (!ctx.offscreen) set_projection_window_visible(ctx.shared, false);
}

// "Text", or "Text (offscreen)" in the offscreen loop.
std::string mode_text(const DispatchContext& ctx, std::string_view text) {
  return ctx.offscreen ? fmt::format("{} (offscreen)", text) : std::string(text);
}

namespace {

using video_stream::StreamState;
using video_stream::VideoCommand;

// Resumes a paused stream, or plays an ended one again from the start; false when there is
// neither.
bool resume_paused_stream(const video_stream::StreamView& stream, DispatchContext& ctx) {
  if (stream.state != StreamState::Paused && stream.state != StreamState::Ended) return false;
  if (stream.state == StreamState::Paused)
    send_video(ctx.services, ctx.shared, VideoCommand::Resume{});
  else
    send_video(ctx.services, ctx.shared, VideoCommand::Seek{0.0});
  ctx.shared.with_write([&](runtime::SharedState& s) {
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    if (!ctx.offscreen) mark_manual_override(s);
  });
  if (!ctx.offscreen) publish_status(ctx.shared);
  return true;
}

// A video whose pass failed (its decoder died, its server went away) plays again in a new pass
// from where it was, or from the start when that is not known; false for any other state.
bool restart_failed_stream(const video_stream::StreamView& stream, DispatchContext& ctx) {
  if (stream.state != StreamState::Error) return false;
  const double from = std::isfinite(stream.position_secs) ? std::max(stream.position_secs, 0.0) : 0.0;
  send_video(ctx.services, ctx.shared, VideoCommand::Seek{from});
  ctx.shared.with_write([&](runtime::SharedState& s) {
    s.video_loading_started = true;
    s.video_frame_active = true;
    s.last_error.reset();
    s.last_error_code.reset();
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    if (!ctx.offscreen) mark_manual_override(s);
  });
  log::info(kTarget, "Restarting the failed video at {:.2f}s", from);
  publish_unless_offscreen(ctx);
  return true;
}

// Shows the library content that is loaded: the video when its textures exist, else the
// panorama once it is uploaded. False without content.
bool show_loaded_content(DispatchContext& ctx) {
  const auto& r = ctx.renderer;
  return ctx.shared.with_write([&](runtime::SharedState& s) {
    if (!s.current_content) return false;
    // A video that could not start never shows what was on the walls before it.
    if (s.current_content->type == content::ContentType::Video360) {
      show_nothing(s);
      s.last_error = "yt-dlp or ffmpeg not found — cannot play local video";
      s.last_error_code = "FFMPEG_NOT_FOUND";
      set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
      return true;
    }
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    show_loaded(s, r);
    mark_manual_override(s);
    return true;
  });
}

}  // namespace

void apply(const RC::Play&, DispatchContext& ctx) {
  stop_player_unless_offscreen(ctx);
  // Once another item was loaded over the worker's, its state is of the item before: the new
  // item starts instead.
  const bool superseded = ctx.services.content_loads->worker_superseded();
  if (const auto stream = superseded ? std::nullopt : video_stream_view(ctx.services, ctx.shared)) {
    if (resume_paused_stream(*stream, ctx)) return;
    if (restart_failed_stream(*stream, ctx)) return;
    if (!stream->idle()) return;  // resolving, buffering or playing
  }
  if (start_local_playback(ctx.services, ctx.shared, ctx.offscreen ? "offscreen" : "standalone")) {
    publish_unless_offscreen(ctx);
    return;
  }
  if (!show_loaded_content(ctx)) return;
  ctx.services.content_loads->note_play_requested();
  publish_unless_offscreen(ctx);
}

void apply(const RC::Pause&, DispatchContext& ctx) {
  if (const auto stream = video_stream_view(ctx.services, ctx.shared); stream && stream->playing())
    send_video(ctx.services, ctx.shared, VideoCommand::Pause{});
  ctx.services.content_loads->clear_play_request();
  ctx.shared.with_write([](runtime::SharedState& s) {
    set_states(s, runtime::PlaybackState::Paused, runtime::RuntimeState::Paused);
    mark_manual_override(s);
  });
  publish_unless_offscreen(ctx);
}

void apply(const RC::Stop&, DispatchContext& ctx) {
  send_video(ctx.services, ctx.shared, VideoCommand::Stop{});
  // Nothing of the stopped video stays to be shown by a later Play of a picture.
  renderer::clear_video_frames(ctx.renderer);
  ctx.services.content_loads->clear_play_request();
  ctx.shared.with_write([](runtime::SharedState& s) {
    set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
    s.video_loading_started = false;
    s.video_frame_active = false;
    show_nothing(s);
    mark_manual_override(s);
  });
  hide_projection_unless_offscreen(ctx);
  publish_unless_offscreen(ctx);
}

void apply(const RC::Seek& c, DispatchContext& ctx) {
  const auto stream = video_stream_view(ctx.services, ctx.shared);
  if (!stream || stream->idle() || stream->is_live) {
    if (ctx.offscreen)
      log::info(kTarget, "Seek not implemented for static content (offscreen)");
    else
      log::info(kTarget, "Seek not implemented for static content (Milestone 5 — video decode required)");
    return;
  }
  // The rule the seek route applies: a target past a known length is refused, whoever asks.
  if (stream->duration_secs && *stream->duration_secs > 0.0 && c.seconds > *stream->duration_secs) {
    log::info(kTarget, "Seek position {} out of range", c.seconds);
    return;
  }
  send_video(ctx.services, ctx.shared, VideoCommand::Seek{c.seconds});
  ctx.shared.with_write([](runtime::SharedState& s) { mark_manual_override(s); });
  publish_unless_offscreen(ctx);
}

void apply(const RC::SetRate& c, DispatchContext& ctx) {
  const auto stream = video_stream_view(ctx.services, ctx.shared);
  if (!stream || stream->idle()) {
    log::info(kTarget, "{}", mode_text(ctx, "Rate control ignored: no active video worker"));
    return;
  }
  send_video(ctx.services, ctx.shared, VideoCommand::SetRate{c.speed});
  ctx.shared.with_write([](runtime::SharedState& s) { mark_manual_override(s); });
  publish_unless_offscreen(ctx);
}

void apply(const RC::SetVolume& c, DispatchContext& ctx) {
  send_video(ctx.services, ctx.shared, VideoCommand::SetVolume{c.volume});
}

void apply(const RC::PlayLocalVideo& c, DispatchContext& ctx) {
  stop_player_unless_offscreen(ctx);
  const auto worker = acquire_video_worker(
      ctx.services, ctx.shared, mode_text(ctx, "yt-dlp or ffmpeg not found — cannot play local video"));
  if (!worker) return;
  // Whatever was on the walls goes; the first uploaded frame shows the video.
  ctx.services.video->send(worker, VideoCommand::PlayLocal{c.path});
  ctx.services.content_loads->note_worker_source_sent();
  ctx.shared.with_write([](runtime::SharedState& s) {
    show_nothing(s);
    s.video_loading_started = true;
    s.video_frame_active = true;
    s.last_error.reset();
    s.last_error_code.reset();
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
  });
  log::info(kTarget, "{}", mode_text(ctx, "Local video playback started"));
}

void apply(const RC::StreamYoutube& c, DispatchContext& ctx) {
  stop_player_unless_offscreen(ctx);
  const auto worker = acquire_video_worker(
      ctx.services, ctx.shared, mode_text(ctx, "yt-dlp or ffmpeg not found — cannot stream YouTube"));
  if (!worker) return;
  // Whatever was on the walls goes, and with it the offset of a picture shown before; the first
  // uploaded frame shows the video.
  ctx.shared.with_write([](runtime::SharedState& s) {
    s.current_content.reset();
    s.video_loading_started = true;
    s.video_frame_active = true;
    show_nothing(s);
    turn_content(s, 0.0f);
  });
  ctx.services.video->send(worker, VideoCommand::Stream{c.url});
  ctx.services.content_loads->note_worker_source_sent();
  ctx.shared.with_write([](runtime::SharedState& s) {
    s.last_error.reset();
    s.last_error_code.reset();
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
  });
  log::info(kTarget, "{}", mode_text(ctx, "YouTube streaming started"));
}

void apply(const RC::StopYoutube&, DispatchContext& ctx) {
  send_video(ctx.services, ctx.shared, VideoCommand::Stop{});
  renderer::clear_video_frames(ctx.renderer);
  ctx.shared.with_write([](runtime::SharedState& s) {
    set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
    s.video_loading_started = false;
    s.video_frame_active = false;
    show_nothing(s);
  });
  log::info(kTarget, "{}", mode_text(ctx, "YouTube stream stopped"));
  hide_projection_unless_offscreen(ctx);
}

void apply(const RC::PreloadVideo& c, DispatchContext& ctx) {
  const auto worker = acquire_video_worker(
      ctx.services, ctx.shared, mode_text(ctx, "yt-dlp or ffmpeg not found — cannot preload video"));
  if (!worker) return;
  ctx.services.video->send(worker, VideoCommand::Preload{c.url});
  log::info(kTarget, "{}", mode_text(ctx, "Video preloading started"));
}

}  // namespace ostrel::app::dispatch
