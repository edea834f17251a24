#include "app/dispatch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "app/content_zoom.h"
#include "app/shutdown.h"
#include "app/status_push.h"
#include "app/touch_gestures.h"
#include "profile/profile.h"
#include "renderer/renderer.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app {

namespace {

constexpr std::string_view kTarget = "ostrel_runtime";

using RC = RuntimeCommand;

// ---- View commands: one short write, then one status push -------------------------------------

void set_view_yaw(DispatchContext& ctx, float yaw) {
  ctx.shared.with_write([&](SharedState& s) { s.yaw_degrees = yaw; });
  ctx.renderer.yaw_degrees = yaw;
}

// A view value that is not a finite number would poison the view for good; it is ignored.
bool finite_view_value(double v, std::string_view what) {
  if (std::isfinite(v)) return true;
  log::warn(kTarget, "Ignored {} command with a value that is not a finite number", what);
  return false;
}

void apply_view(const RC::SetYaw& c, DispatchContext& ctx) {
  if (!finite_view_value(c.degrees, "yaw")) return;
  set_view_yaw(ctx, c.degrees);
  build_status_snapshot(ctx.shared);
}

// Adds a change to the shared yaw unless the sum would leave the finite range (a huge delta).
std::optional<float> add_to_yaw(SharedState& s, float change) {
  const float yaw = s.yaw_degrees + change;
  if (!std::isfinite(yaw)) return std::nullopt;
  return s.yaw_degrees = yaw;
}

void apply_view(const RC::YawDelta& c, DispatchContext& ctx) {
  if (!finite_view_value(c.degrees, "yaw")) return;
  const auto yaw = ctx.shared.with_write([&](SharedState& s) { return add_to_yaw(s, c.degrees); });
  if (!yaw) {
    log::warn(kTarget, "Ignored yaw command that would turn the view beyond a finite angle");
    return;
  }
  ctx.renderer.yaw_degrees = *yaw;
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::PitchDelta& c, DispatchContext& ctx) {
  if (!finite_view_value(c.degrees, "pitch")) return;
  const float pitch = ctx.shared.with_write([&](SharedState& s) {
    s.pitch_degrees = std::max(-55.0f, std::min(55.0f, s.pitch_degrees + c.degrees));
    return s.pitch_degrees;
  });
  ctx.renderer.pitch_degrees = pitch;
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::SetEyeLevel& c, DispatchContext& ctx) {
  if (!finite_view_value(c.offset_m, "eye level")) return;
  const float offset = std::clamp(c.offset_m, -1.5f, 1.5f);
  ctx.shared.with_write([&](SharedState& s) { s.eye_level_offset_m = offset; });
  ctx.renderer.eye_level_offset_m = offset;
  build_status_snapshot(ctx.shared);
}

// The zoom stays at the calibrated 1.0 whatever is asked; the request is remembered for the
// content on screen and the settings are saved (after the lock is released).
void apply_view(const RC::SetContentZoom& c, DispatchContext& ctx) {
  auto [saved, path] = ctx.shared.with_write([&](SharedState& s) {
    std::optional<Uuid> content;
    if (s.current_content) content = s.current_content->id;
    remember_content_zoom(s.config, content);
    s.content_zoom = kCalibratedZoom;
    return std::pair{config_to_persist(s), s.paths.config_file};
  });
  if (auto ok = config::save_config(saved, path); !ok)
    log::warn(kTarget, "Failed to save the settings after a content zoom change: {}", ok.error());
  if (std::abs(c.zoom - kCalibratedZoom) > std::numeric_limits<float>::epsilon())
    log::info(kTarget, "Content zoom request {:.3f} locked to calibrated physical zoom {:.3f}", c.zoom,
              kCalibratedZoom);
  renderer::reset_content_zoom(ctx.renderer);
  build_status_snapshot(ctx.shared);
}

void apply_view(const RC::TouchDelta& c, DispatchContext& ctx) {
  if (!finite_view_value(c.pixel_delta_x, "touch") || !finite_view_value(c.canvas_width, "touch")) return;
  const auto yaw = ctx.shared.with_write([&](SharedState& s) {
    float change = 0.0f;
    if (c.canvas_width > 0.0) {
      double d = c.pixel_delta_x / c.canvas_width;
      if (!s.config.touch_invert) d = -d;
      change = static_cast<float>(d * static_cast<double>(s.config.touch_sensitivity_degrees));
    }
    return add_to_yaw(s, change);
  });
  if (!yaw) {
    log::warn(kTarget, "Ignored touch command that would turn the view beyond a finite angle");
    return;
  }
  ctx.renderer.yaw_degrees = *yaw;
  build_status_snapshot(ctx.shared);
}

// A forwarded touch opens or closes the drag of pointer 0; it turns nothing itself and
// publishes nothing.
void apply_view(const RC::TouchStart& c, DispatchContext& ctx) {
  (void)handle_projection_touch(ctx.shared, ProjectionTouch{c.x, c.y, 0, TouchStage::Started},
                                ctx.renderer.yaw_degrees, TouchClock::now());
}

void apply_view(const RC::TouchEnd& c, DispatchContext& ctx) {
  (void)handle_projection_touch(ctx.shared, ProjectionTouch{c.x, c.y, 0, TouchStage::Ended},
                                ctx.renderer.yaw_degrees, TouchClock::now());
}

void apply_view(const RC::ResetView&, DispatchContext& ctx) {
  ctx.shared.with_write([&](SharedState& s) {
    s.yaw_degrees = 0.0f;
    s.pitch_degrees = 0.0f;
    s.splat_camera_position = {0.0f, 0.0f, 0.0f};
  });
  ctx.renderer.splat_camera_position = {0.0f, 0.0f, 0.0f};
  ctx.renderer.yaw_degrees = 0.0f;
  ctx.renderer.pitch_degrees = 0.0f;
  build_status_snapshot(ctx.shared);
}

// ---- Profile and lifecycle commands -------------------------------------------------------------

void apply(const RC::ActivateProfile& c, DispatchContext& ctx) {
  const std::string id = c.profile_id.to_string();
  const auto path =
      ctx.shared.with_read([&](const SharedState& s) { return s.profiles_dir / (id + ".json"); });
  auto loaded = profile::load_room_profile(path);
  if (!loaded) {
    log::error(kTarget, "Failed to activate profile {}: {}", id, loaded.error());
    return;
  }
  ctx.renderer.update_profile(loaded->clone());
  // The choice is saved as it is made, not only at an orderly shutdown, so that a crash
  // afterwards brings this profile back. Saved under the same hold of the lock: whoever sees the
  // new active profile also finds it in the settings file.
  const auto saved = ctx.shared.with_write([&](SharedState& s) {
    s.active_profile = std::move(*loaded);
    s.profile_changed = true;
    return persist_config(s);
  });
  log::info(kTarget, "Activated profile {}", id);
  if (!saved)
    log::warn(kTarget, "Failed to save the activated profile {} as the last profile: {}", id, saved.error());
}

void apply(RC::PreviewProfile&& c, DispatchContext& ctx) {
  ctx.renderer.update_profile(c.profile.clone());
  ctx.shared.with_write([&](SharedState& s) {
    s.active_profile = std::move(c.profile);
    s.profile_changed = true;
  });
  log::info(kTarget, "Previewing profile from wizard");
}

void apply(const RC::YieldToIntuifacePlayer&, DispatchContext& ctx) {
  // Clears every kind of native content, hides the projection and publishes the status itself.
  stop_native_content(ctx.services, ctx.shared, ctx.renderer);
}

void apply(const RC::StopIntuifacePlayer&, DispatchContext& ctx) { stop_intuiface_player(ctx.shared); }

void apply(const RC::UnloadActiveModule&, DispatchContext& ctx) {
  unload_active_modules(ctx.services, ctx.shared, ctx.renderer, "Escape/module unload command");
}

void apply(const RC::Shutdown&, DispatchContext& ctx) {
  begin_shutdown(ctx.shared);
  ctx.exit_requested = true;
}

void apply(const RC::Restart&, DispatchContext&) {
  log::info(kTarget, "Restart requested (restart process externally)");
}

// ---- Playback and content commands -----------------------------------------------------------------

void set_states(SharedState& s, PlaybackState playback, RuntimeState state) {
  s.playback_state = playback;
  s.state = state;
}

// Puts a library item on the way to the projection: a still picture is decoded on a background
// thread that answers with ApplyDecodedImage; a 360-degree video is handed back to the loop as
// PlayLocalVideo when it should start now.
void load_content_item(const content::ContentItem& item, DispatchContext& ctx, bool auto_play) {
  ctx.shared.with_write([](SharedState& s) { s.content_zoom = 1.0f; });
  renderer::reset_content_zoom(ctx.renderer);
  auto& loads = ctx.services.content_loads;
  const std::uint64_t stamp = loads->begin_load();
  auto sender = ctx.shared.with_read([](const SharedState& s) { return s.image_cmd_tx; });

  if (item.type == content::ContentType::Video360) {
    if (auto_play && sender) sender->send(RC::PlayLocalVideo{item.local_path});
    return;
  }

  image::MediaDecodeJob job;
  job.path = item.local_path;
  job.initial_yaw_offset = item.initial_yaw_offset;
  job.auto_play = auto_play;
  job.load_sequence = stamp;
  job.sequence = loads->sequence();
  job.max_texture_size = ctx.renderer.device.limits().max_texture_dimension_2d;
  if (sender) {
    job.deliver = [sender = *sender, loads](image::SharedEquirectImage picture,
                                            const image::MediaDecodeJob& j) {
      loads->note_delivery(picture.get(), j.load_sequence);
      sender.send(RC::ApplyDecodedImage{std::move(picture), j.initial_yaw_offset, j.auto_play});
    };
  }
  job.report_failure = [shared = ctx.shared](const std::string& text) {
    shared.with_write([&](SharedState& s) {
      s.last_error = text;
      s.playback_state = PlaybackState::Stopped;
    });
  };
  spawn_thread("media-decode", [job = std::move(job)]() mutable {
    image::run_media_decode(std::move(job));
  }).detach();
}

void apply(const RC::LoadContent& c, DispatchContext& ctx) {
  auto item = ctx.shared.with_read([&](const SharedState& s) -> std::optional<content::ContentItem> {
    for (const auto& i : s.library)
      if (i.id == c.content_id) return i;
    return std::nullopt;
  });
  if (!item) return;
  load_content_item(*item, ctx, false);
  ctx.renderer.content_mode = renderer::RenderContentMode::None;
  set_projection_window_visible(ctx.shared, false);
  ctx.shared.with_write([&](SharedState& s) {
    set_states(s, PlaybackState::Stopped, RuntimeState::Stopped);
    s.current_content = std::move(*item);
    mark_manual_override(s);
  });
  build_status_snapshot(ctx.shared);
}

void apply(const RC::ApplyDecodedImage& c, DispatchContext& ctx) {
  if (!c.image) return;
  const auto stamp = ctx.services.content_loads->take_delivery(c.image.get());
  if (stamp && !ctx.services.content_loads->is_latest(*stamp)) {
    log::debug(kTarget, "Decoded picture dropped: a newer content load replaced it");
    return;
  }
  // A play request that came while the picture was still decoding shows it now.
  const bool show = c.auto_play || (stamp && ctx.services.content_loads->play_requested(*stamp));
  stop_video_worker(ctx.services, ctx.shared, false);
  if (show) stop_intuiface_player(ctx.shared);
  auto loaded = renderer::load_equirect_image(ctx.renderer, c.image->width, c.image->height, c.image->rgba);
  if (!loaded) {
    log::warn(kTarget, "Failed to load content: decoded picture ({})", loaded.error());
    ctx.shared.with_write([&](SharedState& s) {
      s.last_error = fmt::format("Cannot load decoded picture: {}", loaded.error());
      s.playback_state = PlaybackState::Stopped;
    });
    return;
  }
  ctx.renderer.content_yaw_offset_degrees = std::isfinite(c.initial_yaw_offset) ? c.initial_yaw_offset : 0.0f;
  if (!show) {
    ctx.renderer.content_mode = renderer::RenderContentMode::None;
    set_projection_window_visible(ctx.shared, false);
  }
  ctx.shared.with_write([&](SharedState& s) {
    if (show)
      set_states(s, PlaybackState::Playing, RuntimeState::Playing);
    else
      set_states(s, PlaybackState::Stopped, RuntimeState::Stopped);
  });
  log::info(kTarget, "Applied decoded image to renderer (event-driven).");
}

// ---- Video commands: the worker is driven only through its handle -----------------------------

using video_stream::StreamState;
using video_stream::VideoCommand;

void apply(const RC::Play&, DispatchContext& ctx) {
  stop_intuiface_player(ctx.shared);
  if (const auto stream = video_stream_view(ctx.services, ctx.shared)) {
    if (stream->state == StreamState::Paused || stream->state == StreamState::Ended) {
      if (stream->state == StreamState::Paused)
        send_video(ctx.services, ctx.shared, VideoCommand::Resume{});
      else
        send_video(ctx.services, ctx.shared, VideoCommand::Seek{0.0});
      ctx.shared.with_write([](SharedState& s) {
        set_states(s, PlaybackState::Playing, RuntimeState::Playing);
        mark_manual_override(s);
      });
      build_status_snapshot(ctx.shared);
      return;
    }
    if (!stream->idle()) return;  // resolving, buffering, playing or failed
  }
  if (start_local_playback(ctx.services, ctx.shared, ctx.renderer, "standalone")) {
    build_status_snapshot(ctx.shared);
    return;
  }
  auto& r = ctx.renderer;
  const bool acted = ctx.shared.with_write([&](SharedState& s) {
    if (!s.current_content) return false;
    // A video that could not start never shows what was on the walls before it.
    if (s.current_content->type == content::ContentType::Video360) {
      r.content_mode = renderer::RenderContentMode::None;
      s.last_error = "yt-dlp or ffmpeg not found — cannot play local video";
      s.last_error_code = "FFMPEG_NOT_FOUND";
      set_states(s, PlaybackState::Stopped, RuntimeState::Stopped);
      return true;
    }
    set_states(s, PlaybackState::Playing, RuntimeState::Playing);
    if (r.video.has_frames())
      r.content_mode = renderer::RenderContentMode::Video;
    else if (r.panorama.has_image())
      r.content_mode = renderer::RenderContentMode::Equirect;
    mark_manual_override(s);
    return true;
  });
  if (!acted) return;
  ctx.services.content_loads->note_play_requested();
  build_status_snapshot(ctx.shared);
}

void apply(const RC::Pause&, DispatchContext& ctx) {
  if (const auto stream = video_stream_view(ctx.services, ctx.shared); stream && stream->playing())
    send_video(ctx.services, ctx.shared, VideoCommand::Pause{});
  ctx.services.content_loads->clear_play_request();
  ctx.shared.with_write([](SharedState& s) {
    set_states(s, PlaybackState::Paused, RuntimeState::Paused);
    mark_manual_override(s);
  });
  build_status_snapshot(ctx.shared);
}

void apply(const RC::Stop&, DispatchContext& ctx) {
  send_video(ctx.services, ctx.shared, VideoCommand::Stop{});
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

void apply(const RC::Seek& c, DispatchContext& ctx) {
  const auto stream = video_stream_view(ctx.services, ctx.shared);
  if (!stream || stream->idle() || stream->is_live) {
    log::info(kTarget, "Seek not implemented for static content (Milestone 5 — video decode required)");
    return;
  }
  send_video(ctx.services, ctx.shared, VideoCommand::Seek{c.seconds});
  ctx.shared.with_write([](SharedState& s) { mark_manual_override(s); });
  build_status_snapshot(ctx.shared);
}

void apply(const RC::SetRate& c, DispatchContext& ctx) {
  const auto stream = video_stream_view(ctx.services, ctx.shared);
  if (!stream || stream->idle()) {
    log::info(kTarget, "Rate control ignored: no active video worker");
    return;
  }
  send_video(ctx.services, ctx.shared, VideoCommand::SetRate{c.speed});
  ctx.shared.with_write([](SharedState& s) { mark_manual_override(s); });
  build_status_snapshot(ctx.shared);
}

void apply(const RC::SetVolume& c, DispatchContext& ctx) {
  send_video(ctx.services, ctx.shared, VideoCommand::SetVolume{c.volume});
}

void apply(const RC::PlayLocalVideo& c, DispatchContext& ctx) {
  stop_intuiface_player(ctx.shared);
  const auto worker =
      acquire_video_worker(ctx.services, ctx.shared, "yt-dlp or ffmpeg not found — cannot play local video");
  if (!worker) return;
  // Whatever was on the walls goes; the first uploaded frame switches the renderer to video.
  ctx.renderer.content_mode = renderer::RenderContentMode::None;
  ctx.services.video->send(worker, VideoCommand::PlayLocal{c.path});
  ctx.shared.with_write([](SharedState& s) {
    s.video_loading_started = true;
    s.video_frame_active = true;
    s.last_error.reset();
    s.last_error_code.reset();
    set_states(s, PlaybackState::Playing, RuntimeState::Playing);
  });
  log::info(kTarget, "Local video playback started");
}

}  // namespace

void handle_runtime_command(RuntimeCommand command, DispatchContext& ctx) {
  std::visit(
      [&](auto&& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RC::SetYaw> || std::is_same_v<T, RC::YawDelta> ||
                      std::is_same_v<T, RC::PitchDelta> || std::is_same_v<T, RC::SetEyeLevel> ||
                      std::is_same_v<T, RC::SetContentZoom> || std::is_same_v<T, RC::TouchDelta> ||
                      std::is_same_v<T, RC::TouchStart> || std::is_same_v<T, RC::TouchEnd> ||
                      std::is_same_v<T, RC::ResetView>) {
          apply_view(c, ctx);
        } else if constexpr (std::is_same_v<T, RC::ActivateProfile> ||
                             std::is_same_v<T, RC::YieldToIntuifacePlayer> ||
                             std::is_same_v<T, RC::StopIntuifacePlayer> ||
                             std::is_same_v<T, RC::UnloadActiveModule> || std::is_same_v<T, RC::Shutdown> ||
                             std::is_same_v<T, RC::Restart>) {
          apply(c, ctx);
        } else if constexpr (std::is_same_v<T, RC::LoadContent> || std::is_same_v<T, RC::ApplyDecodedImage>) {
          apply(c, ctx);
        } else if constexpr (std::is_same_v<T, RC::Play> || std::is_same_v<T, RC::Pause> ||
                             std::is_same_v<T, RC::Stop> || std::is_same_v<T, RC::Seek> ||
                             std::is_same_v<T, RC::SetRate> || std::is_same_v<T, RC::SetVolume> ||
                             std::is_same_v<T, RC::PlayLocalVideo>) {
          apply(c, ctx);
        } else if constexpr (std::is_same_v<T, RC::PreviewProfile>) {
          apply(std::move(c), ctx);
        } else {
          // Content, playback, scene and object commands are applied by their areas' handlers
          // once those areas are part of the build.
          log::debug(kTarget, "Runtime command {} has no handler in this build", command.name());
        }
      },
      std::move(command.value));
}

}  // namespace ostrel::app
