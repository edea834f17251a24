// The playlist and schedule group: a playlist starts with its first item, stops, and the
// schedule takes over again after a manual action.
#include <chrono>
#include <optional>

#include "app/app_tick.h"
#include "app/dispatch/groups.h"
#include "runtime/status_push.h"

namespace ostrel::app::dispatch {

void apply(const RC::StartPlaylist& c, DispatchContext& ctx) {
  // The record stays even when item 0's content is missing: its duration runs out as usual.
  const auto first =
      ctx.shared.with_write([&](runtime::SharedState& s) -> std::optional<content::ContentItem> {
        auto started = playlist::start_playlist(s.playlists, c.playlist_id, TickClock::now());
        if (!started) return std::nullopt;
        s.active_playlist = *started;
        mark_manual_override(s);
        const playlist::Playlist* p = playlist::find_playlist(s.playlists, c.playlist_id);
        if (const auto* item = content::find_content_item(s.library, p->items.front().content_id))
          return *item;
        return std::nullopt;
      });
  if (!first) return;
  load_content_item(*first, ctx, true);
  ctx.shared.with_write([&](runtime::SharedState& s) {
    set_playback(s, runtime::PlaybackState::Playing);
    if (ctx.offscreen) set_runtime_state(s, runtime::RuntimeState::Playing);
    s.current_content = *first;
  });
  if (ctx.offscreen) runtime::publish_status(ctx.shared);
}

void apply(const RC::StopPlaylist& c, DispatchContext& ctx) {
  ctx.shared.with_write([&](runtime::SharedState& s) {
    if (s.active_playlist && s.active_playlist->playlist_id == c.playlist_id) s.active_playlist.reset();
  });
}

void apply(const RC::ResumeSchedule&, DispatchContext& ctx) {
  const auto wall = std::chrono::system_clock::now();
  const auto target =
      ctx.shared.with_write([&](runtime::SharedState& s) { return resume_schedule(s, wall); });
  apply_schedule_decision(target, ctx, TickClock::now());
}

}  // namespace ostrel::app::dispatch
