// The scenes group: Gaussian splat scenes are shown and unloaded, the draw order the
// re-ordering worker made for a rested splat camera is put on the renderer, the pictures and
// clears of live scenes are applied when they still belong to the current live scene, and
// live-scene pictures and cached Street View panoramas are shown, each with its texture filled
// off the loop thread (app/picture_decode.h).
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "app/dispatch/groups.h"
#include "app/picture_decode.h"
#include "app/splat_scene.h"
#include "json/json.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "scenes/scenes.h"
#include "streetview/streetview.h"
#include "util/log.h"
#include "util/panic.h"

namespace ostrel::app::dispatch {

namespace {

std::string debug_of(const std::optional<std::string>& v) {
  return v ? "Some(" + json::text::debug_quoted(*v) + ")" : std::string("None");
}
std::string debug_of(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// What a late live-scene command is judged against: the sweep generation and, only while the
// live scene is a Matterport space, its id and current sweep.
struct CurrentLiveScene {
  std::uint64_t generation = 0;
  std::optional<std::string> sid;
  std::optional<std::string> sweep;
};

CurrentLiveScene current_live_scene(const runtime::SharedStateHandle& shared) {
  return shared.with_read([](const runtime::SharedState& s) {
    CurrentLiveScene out;
    out.generation = s.sweep_generation;
    s.live_scene.with_read([&](const std::optional<scenes::LiveSceneInfo>& l) {
      if (l && l->provider == scenes::LiveSceneProvider::Matterport) {
        out.sid = l->id;
        out.sweep = l->current_sweep_id;
      }
    });
    return out;
  });
}

// A command's generation and sweep against the current ones; an absent current sweep matches no sweep.
bool same_generation_and_sweep(const std::optional<std::uint64_t>& generation,
                               const std::optional<std::string>& sweep, const CurrentLiveScene& now) {
  return (!generation || *generation == now.generation) && (!sweep || (now.sweep && *sweep == *now.sweep));
}

// Starts the upload of `image` off the loop; `message` goes back to the loop with the filled
// texture. False, and nothing started, without a sender or an uploader: the caller shows it now.
template <class Message>
bool upload_then_send(DispatchContext& ctx, const std::optional<runtime::RuntimeCommandSender>& sender,
                      image::SharedEquirectImage image, std::string what, Message message) {
  if (!sender) return false;
  return start_picture_upload(
      ctx, std::move(image), std::move(what),
      [sender = *sender, message = std::move(message)](UploadedPicture uploaded) mutable {
        message.uploaded = std::move(uploaded);
        sender.send(loop_message(std::move(message)));
      });
}

// Loop thread: the Street View picture on the panorama pass, from its filled texture or, without
// one, uploaded here.
void show_street_view_picture(const ShowStreetViewPicture& c, DispatchContext& ctx) {
  auto loaded = place_picture(ctx.renderer, *c.image, c.uploaded);
  if (!loaded) {
    log::warn(kTarget, "Failed to show Street View pano {} ({})", c.pano_id, loaded.error());
    return;
  }
  ctx.shared.with_write([](runtime::SharedState& s) {
    show(s, runtime::ShownContent::Picture);
    turn_content(s, 0.0f);
    set_playback(s, runtime::PlaybackState::Playing);
  });
  log::info(kTarget, "Street View pano loaded: {}", c.pano_id);
  runtime::publish_status(ctx.shared);
}

// Loop thread: the live-scene picture on the panorama pass, shown at once or staged hidden.
void show_live_scene_picture(const ShowLiveScenePicture& picture, DispatchContext& ctx) {
  const RC::ApplyLiveSceneImage& c = picture.command;
  stop_video_worker(ctx.services, ctx.shared, ctx.renderer, true);
  if (c.auto_play) stop_player_unless_offscreen(ctx);
  auto loaded = place_picture(ctx.renderer, *c.image, picture.uploaded);
  if (!loaded) {
    log::warn(kTarget, "Failed to load live-scene image ({})", loaded.error());
    return;
  }
  const bool sweep_picture = c.sweep || c.generation;
  // A sweep picture is drawn at the calibrated zoom on every surface at once.
  if (!c.auto_play) hide_projection_unless_offscreen(ctx);
  ctx.shared.with_write([&](runtime::SharedState& s) {
    turn_content(s, c.yaw_offset);
    show(s, c.auto_play ? runtime::ShownContent::Picture : runtime::ShownContent::None);
    s.current_content.reset();
    if (sweep_picture) lock_content_zoom(s);
    s.video_loading_started = false;
    s.video_frame_active = false;
    if (c.auto_play)
      set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    else
      set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
  });
  log::info(kTarget, "Applied live-scene image to renderer{}.", ctx.offscreen ? " (offscreen)" : "");
}

}  // namespace

void apply(const RC::ShowStreetViewPano& c, DispatchContext& ctx) {
  stop_video_worker(ctx.services, ctx.shared, ctx.renderer, true);
  stop_intuiface_player(ctx.shared);
  const auto [street_view, sender] = ctx.shared.with_read([](const runtime::SharedState& s) {
    return std::pair{s.street_view, s.loop_command_sender};
  });
  image::SharedEquirectImage image;
  if (street_view)
    image = street_view.with_read(
        [&](const streetview::StreetViewState& sv) { return streetview::cached_pano_image(sv, c.pano_id); });
  if (!image) {
    log::warn(kTarget, "Street View pano {} not in cache", c.pano_id);
    return;
  }
  // A picture still decoding for an earlier load must not replace this one, nor this one a later.
  ShowStreetViewPicture picture{c.pano_id, image, ctx.services.content_loads->begin_load()};
  if (!upload_then_send(ctx, sender, image, "Street View", picture)) show_street_view_picture(picture, ctx);
}

void apply(const ShowStreetViewPicture& c, DispatchContext& ctx) {
  if (!c.image) return;
  if (!ctx.services.content_loads->is_latest(c.stamp)) {
    log::debug(kTarget, "Street View pano {} dropped: a newer content load replaced it", c.pano_id);
    return;
  }
  show_street_view_picture(c, ctx);
}

void apply(const RC::LoadSplatScene& c, DispatchContext& ctx) {
  if (!c.scene) {
    log::warn(kTarget, "Ignored a splat scene command without a scene");
    return;
  }
  // A picture still decoding for an earlier load must not replace the scene when it arrives.
  ctx.services.content_loads->begin_load();
  stop_video_worker(ctx.services, ctx.shared, ctx.renderer, true);
  stop_player_unless_offscreen(ctx);
  // A new scene is seen from its origin.
  show_splat_scene(ctx.shared, ctx.renderer, c.scene);
  ctx.services.splat_order->scene_shown(ctx.shared, c.scene);
  ctx.shared.with_write([&](runtime::SharedState& s) {
    s.current_content.reset();
    s.video_loading_started = false;
    s.video_frame_active = false;
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    mark_manual_override(s);
  });
  if (ctx.offscreen)
    log::info(kTarget, "Gaussian splat scene loaded offscreen: {} splats ({})", c.scene->splat_count,
              c.scene->format);
  else
    log::info(kTarget, "Gaussian splat scene loaded: {} splats ({})", c.scene->splat_count, c.scene->format);
  runtime::publish_status(ctx.shared);
}

void apply(const RC::UnloadSplats&, DispatchContext& ctx) {
  drop_splat_scene(ctx.shared, ctx.renderer);
  ctx.services.splat_order->scene_shown(ctx.shared, nullptr);
  hide_projection_unless_offscreen(ctx);
  ctx.shared.with_write([&](runtime::SharedState& s) {
    move_splat_camera_to(s, {0.0f, 0.0f, 0.0f});
    // Only a splat live scene goes with the splats; a staged Matterport space stays.
    s.live_scene.with_write([](std::optional<scenes::LiveSceneInfo>& l) {
      if (l && l->provider == scenes::LiveSceneProvider::SuperSplat) l.reset();
    });
    set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
    mark_manual_override(s);
  });
  runtime::publish_status(ctx.shared);
}

void apply(const RC::ApplyLiveSceneImage& c, DispatchContext& ctx) {
  const unsigned width = c.image ? c.image->width : 0, height = c.image ? c.image->height : 0;
  log::info(
      kTarget, "{}",
      mode_text(ctx, fmt::format("Renderer received live-scene image command sid={} sweep={} generation={} "
                                 "image={}x{} auto_play={}",
                                 debug_of(c.sid), debug_of(c.sweep), debug_of(c.generation), width, height,
                                 c.auto_play)));
  if (c.sid || c.sweep || c.generation) {
    const CurrentLiveScene now = current_live_scene(ctx.shared);
    const bool current =
        c.sid ? (now.sid && *c.sid == *now.sid) : same_generation_and_sweep(c.generation, c.sweep, now);
    if (!current) {
      log::info(
          kTarget,
          "Skipping stale Matterport live-scene image for sid {} sweep {} generation {} (current sid {}, "
          "sweep {}, generation {}){}.",
          debug_of(c.sid), debug_of(c.sweep), debug_of(c.generation), debug_of(now.sid), debug_of(now.sweep),
          now.generation, ctx.offscreen ? " (offscreen)" : "");
      return;
    }
  }
  if (!c.image) {
    log::warn(kTarget, "Ignored a live-scene image command without a picture");
    return;
  }
  // A picture still decoding for an earlier load must not replace this one when it arrives, nor
  // this one a later load or a clear.
  ShowLiveScenePicture picture{c, ctx.services.content_loads->begin_load()};
  const auto sender =
      ctx.shared.with_read([](const runtime::SharedState& s) { return s.loop_command_sender; });
  if (!upload_then_send(ctx, sender, c.image, "Live-scene picture", picture))
    show_live_scene_picture(picture, ctx);
}

void apply(const ShowLiveScenePicture& c, DispatchContext& ctx) {
  if (!ctx.services.content_loads->is_latest(c.stamp)) {
    log::debug(kTarget, "Live-scene picture dropped: a newer content load or a clear replaced it");
    return;
  }
  show_live_scene_picture(c, ctx);
}

void apply(const RC::ClearLiveScene& c, DispatchContext& ctx) {
  log::info(kTarget, "Renderer received live-scene clear command sweep={} generation={} hide_projection={}{}",
            debug_of(c.sweep), debug_of(c.generation), c.hide_projection,
            ctx.offscreen ? " (offscreen)" : "");
  if (c.sweep || c.generation) {
    const CurrentLiveScene now = current_live_scene(ctx.shared);
    if (!same_generation_and_sweep(c.generation, c.sweep, now)) {
      log::info(kTarget,
                "Skipping stale Matterport live-scene clear for sweep {} generation {} (current sweep {}, "
                "generation {}){}.",
                debug_of(c.sweep), debug_of(c.generation), debug_of(now.sweep), now.generation,
                ctx.offscreen ? " (offscreen)" : "");
      return;
    }
  }
  if (c.hide_projection) {
    // A picture still on its way must not come back onto the cleared projection.
    ctx.services.content_loads->begin_load();
    stop_video_worker(ctx.services, ctx.shared, ctx.renderer, true);
    clear_walls(ctx.shared, ctx.renderer);
    hide_projection_unless_offscreen(ctx);
    ctx.shared.with_write([&](runtime::SharedState& s) {
      s.current_content.reset();
      s.video_loading_started = false;
      s.video_frame_active = false;
      set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
      mark_manual_override(s);
    });
  } else {
    log::info(kTarget, "Retaining previous live-scene pixels after unavailable Matterport sweep{}.",
              ctx.offscreen ? " (offscreen)" : "");
    stop_player_unless_offscreen(ctx);
  }
  runtime::publish_status(ctx.shared);
}

void apply(const ApplySplatOrder& c, DispatchContext& ctx) {
  if (!c.ordered) return;
  const bool camera_still_there = ctx.shared.with_read(
      [&](const runtime::SharedState& s) { return s.splat_camera_position == c.camera; });
  if (!camera_still_there || !renderer::apply_splat_order(ctx.renderer, c.scene, *c.ordered))
    log::debug(kTarget, "Splat draw order dropped: the scene or the camera changed meanwhile");
}

}  // namespace ostrel::app::dispatch
