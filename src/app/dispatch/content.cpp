// The content group: a library item is loaded (decoded in the background, staged hidden) and
// the decoded picture is put on the renderer when it comes back.
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "app/dispatch/groups.h"
#include "app/picture_decode.h"
#include "renderer/renderer.h"
#include "runtime/status_push.h"
#include "util/log.h"

namespace ostrel::app {

// Puts a library item on the way to the projection: a still picture is decoded on a background
// thread that answers with ApplyDecodedImage; a 360-degree video is handed back to the loop as
// PlayLocalVideo when it should start now.
void load_content_item(const content::ContentItem& item, DispatchContext& ctx, bool auto_play) {
  ctx.shared.with_write([](runtime::SharedState& s) { lock_content_zoom(s); });
  const std::uint64_t stamp = ctx.services.content_loads->begin_load();
  auto sender = ctx.shared.with_read([](const runtime::SharedState& s) { return s.loop_command_sender; });

  if (item.type == content::ContentType::Video360) {
    // A video is turned by its own offset, never by the one of the picture shown before it.
    ctx.shared.with_write([&](runtime::SharedState& s) { turn_content(s, item.initial_yaw_offset); });
    if (auto_play && sender) sender->send(runtime::RuntimeCommand::PlayLocalVideo{item.local_path});
    return;
  }
  start_picture_decode(item, ctx, auto_play, stamp, sender);
}

}  // namespace ostrel::app

namespace ostrel::app::dispatch {

void apply(const RC::LoadContent& c, DispatchContext& ctx) {
  auto item = ctx.shared.with_read([&](const runtime::SharedState& s) -> std::optional<content::ContentItem> {
    for (const auto& i : s.library)
      if (i.id == c.content_id) return i;
    return std::nullopt;
  });
  if (!item) return;
  // Another item, or any item after a failed playback, takes over from the video worker: its
  // video stops now (no sound under the staged item, no old frame later), and the next Play
  // starts the new item whatever the worker's state still says. The same item again keeps what
  // the worker holds, so that Play resumes it or plays it again from the start.
  const bool same_item = ctx.shared.with_read(
      [&](const runtime::SharedState& s) { return s.current_content && s.current_content->id == item->id; });
  const auto stream = video_stream_view(ctx.services, ctx.shared);
  if (stream && (!same_item || stream->state == video_stream::StreamState::Error)) {
    stop_video_worker(ctx.services, ctx.shared, ctx.renderer, false);
    ctx.services.content_loads->note_worker_superseded();
  }
  load_content_item(*item, ctx, false);
  hide_projection_unless_offscreen(ctx);
  ctx.shared.with_write([&](runtime::SharedState& s) {
    show_nothing(s);
    set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
    s.current_content = std::move(*item);
    mark_manual_override(s);
  });
  publish_unless_offscreen(ctx);
}

void apply(const ApplyDecodedImage& c, DispatchContext& ctx) {
  if (!c.image) return;
  const auto stamp = ctx.services.content_loads->take_delivery(c.image.get());
  if (stamp && !ctx.services.content_loads->is_latest(*stamp)) {
    log::debug(kTarget, "Decoded picture dropped: a newer content load replaced it");
    return;
  }
  // A play request that came while the picture was still decoding shows it now.
  const bool show = c.auto_play || (stamp && ctx.services.content_loads->play_requested(*stamp));
  stop_video_worker(ctx.services, ctx.shared, ctx.renderer, false);
  if (show) stop_player_unless_offscreen(ctx);
  auto loaded = place_picture(ctx.renderer, *c.image, c.uploaded);
  if (!loaded) {
    log::warn(kTarget, "Failed to load content: decoded picture ({})", loaded.error());
    ctx.shared.with_write([&](runtime::SharedState& s) {
      report_playback_failure(s, fmt::format("Cannot load decoded picture: {}", loaded.error()));
    });
    return;
  }
  if (!show) hide_projection_unless_offscreen(ctx);
  ctx.shared.with_write([&](runtime::SharedState& s) {
    turn_content(s, c.initial_yaw_offset);
    app::show(s, show ? runtime::ShownContent::Picture : runtime::ShownContent::None);
    if (show)
      set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    else
      set_states(s, runtime::PlaybackState::Stopped, runtime::RuntimeState::Stopped);
  });
  if (ctx.offscreen)
    log::info(kTarget, "Applied decoded image to renderer (offscreen, event-driven).");
  else
    log::info(kTarget, "Applied decoded image to renderer (event-driven).");
}

}  // namespace ostrel::app::dispatch
