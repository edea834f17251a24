#include "app/app_tick.h"

#include "dxgi_bridge/dxgi_bridge.h"
#include "util/log.h"

namespace ostrel::app {

namespace {

// A consumer that has not been heard of for more than this many whole seconds is gone.
constexpr std::int64_t kConsumerSilenceSecs = 15;

void detach_silent_consumer(runtime::SharedState& s, TickClock::time_point now) {
  s.shared_texture.with_write([now](dxgi_bridge::SharedTextureInfo& t) {
    if (!t.consumer_attached || !t.last_heartbeat) return;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *t.last_heartbeat).count() <=
        kConsumerSilenceSecs)
      return;
    log::warn("ostrel_runtime::app", "Intuiface consumer heartbeat timeout — disconnecting");
    t.consumer_attached = false;
    t.state = dxgi_bridge::SharedTextureState::Lost;
    t.last_heartbeat.reset();
  });
}

// Whether a schedule change waits for the item of the playlist the previous entry started.
bool hold_back(const runtime::SharedState& s, const ScheduleStep& step) {
  if (!step.followed_playlist || step.was_overridden || !s.active_playlist) return false;
  const auto& active = *s.active_playlist;
  if (active.playlist_id != *step.followed_playlist || !active.running) return false;
  const playlist::Playlist* p = playlist::find_playlist(s.playlists, active.playlist_id);
  return p != nullptr && active.current_index < p->items.size();
}

}  // namespace

TickPlan plan_app_tick(runtime::SharedState& s, TickClock::time_point now,
                       std::chrono::system_clock::time_point wall) {
  detach_silent_consumer(s, now);

  TickPlan plan;
  const ScheduleStep step = schedule_step(s, now, wall);
  if (step.target) {
    if (hold_back(s, step)) {
      s.pending_decision = *step.target;
    } else {
      s.active_playlist.reset();  // the playlist stops advancing; what it shows stays
      plan.decision = *step.target;
    }
  }

  auto advance =
      playlist::advance_active_playlist(s.active_playlist, s.pending_decision, s.playlists, s.library, now);
  if (!plan.decision) plan.decision = advance.decision;
  plan.content_id = advance.content_id;
  return plan;
}

void app_tick(DispatchContext& ctx, TickClock::time_point now, std::chrono::system_clock::time_point wall) {
  const TickPlan plan =
      ctx.shared.with_write([&](runtime::SharedState& s) { return plan_app_tick(s, now, wall); });
  if (plan.decision) {
    apply_schedule_decision(*plan.decision, ctx, now);
  } else if (plan.content_id) {
    (void)apply_schedule_target({playlist::ScheduleTargetType::Content, *plan.content_id}, ctx, now);
  }
}

}  // namespace ostrel::app
