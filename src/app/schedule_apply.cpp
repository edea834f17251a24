// Sections: the schedule step and the resume (under the lock); showing a target (no lock held).
#include <fmt/format.h>

#include "app/app_tick.h"
#include "app/log_target.h"
#include "app/shown.h"
#include "util/log.h"

namespace ostrel::app {

namespace {

using playlist::ScheduleDecision;
using playlist::ScheduleStatus;
using playlist::ScheduleTarget;
using playlist::ScheduleTargetType;

// The configured default target when both of its parts are set, else black.
ScheduleTarget default_or_black(const runtime::SharedState& s) {
  const auto& c = s.schedule_config;
  if (c.default_target_type && c.default_target_id && *c.default_target_type != ScheduleTargetType::None)
    return ScheduleTarget{*c.default_target_type, *c.default_target_id};
  return ScheduleTarget{};
}

// Follows a decision: its entry becomes the followed one; without an entry the status is idle
// and the default (or black) is the target.
ScheduleTarget follow(runtime::SharedState& s, const ScheduleDecision& d) {
  if (d.target_type == ScheduleTargetType::None) {
    s.active_schedule_entry_id.reset();
    s.schedule_status = ScheduleStatus::Idle;
    return default_or_black(s);
  }
  s.active_schedule_entry_id = d.entry_id;
  s.schedule_status = ScheduleStatus::Active;
  return ScheduleTarget{d.target_type, d.target_id};
}

std::uint64_t whole_seconds_since(TickClock::time_point then, TickClock::time_point now) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

void report_not_shown(DispatchContext& ctx, const std::string& text) {
  log::warn(kTarget, "{}", text);
  ctx.shared.with_write([&](runtime::SharedState& s) { s.last_error = text; });
}

// Loads a library item for the schedule or a playlist and marks it playing as the current item.
void show_item(content::ContentItem item, DispatchContext& ctx) {
  load_content_item(item, ctx, true);
  ctx.shared.with_write([&](runtime::SharedState& s) {
    set_states(s, runtime::PlaybackState::Playing, runtime::RuntimeState::Playing);
    s.current_content = std::move(item);
  });
}

}  // namespace

// ---- The schedule step and the resume -------------------------------------------------------------

ScheduleStep schedule_step(runtime::SharedState& s, TickClock::time_point now,
                           std::chrono::system_clock::time_point wall) {
  ScheduleStep out;
  out.was_overridden = s.schedule_status == ScheduleStatus::Overridden;
  if (s.active_schedule_entry_id) {
    for (const auto& e : s.schedules) {
      if (e.id != *s.active_schedule_entry_id) continue;
      if (e.target_type == ScheduleTargetType::Playlist) out.followed_playlist = e.target_id;
      break;
    }
  }

  if (out.was_overridden) {
    if (!s.last_manual_action_at ||
        whole_seconds_since(*s.last_manual_action_at, now) < s.schedule_config.override_timeout_seconds)
      return out;
    // The override is over: whatever applies now is applied, even the entry followed before.
    s.schedule_status = ScheduleStatus::Active;
    s.last_manual_action_at.reset();
    s.override_started_at.reset();
    out.target = follow(s, playlist::evaluate_schedule(s.schedules, wall));
    return out;
  }

  const ScheduleDecision d = playlist::evaluate_schedule(s.schedules, wall);
  if (d.target_type == ScheduleTargetType::None) {
    if (s.active_schedule_entry_id) out.target = follow(s, d);
    return out;
  }
  if (s.active_schedule_entry_id && *s.active_schedule_entry_id == d.entry_id) return out;
  out.target = follow(s, d);
  return out;
}

ScheduleTarget resume_schedule(runtime::SharedState& s, std::chrono::system_clock::time_point wall) {
  s.active_playlist.reset();
  s.schedule_status = ScheduleStatus::Active;
  s.pending_decision.reset();
  s.last_manual_action_at.reset();
  s.override_started_at.reset();
  return follow(s, playlist::evaluate_schedule(s.schedules, wall));
}

// ---- Showing a target ---------------------------------------------------------------------------

bool apply_schedule_target(const ScheduleTarget& target, DispatchContext& ctx, TickClock::time_point now) {
  const std::string id = target.id.to_string();
  if (target.type == ScheduleTargetType::Content) {
    auto item =
        ctx.shared.with_read([&](const runtime::SharedState& s) -> std::optional<content::ContentItem> {
          if (const auto* i = content::find_content_item(s.library, target.id)) return *i;
          return std::nullopt;
        });
    if (!item) {
      report_not_shown(ctx, fmt::format("Scheduled content {} not found; falling back to default/black", id));
      return false;
    }
    show_item(std::move(*item), ctx);
    return true;
  }
  if (target.type != ScheduleTargetType::Playlist) return false;

  struct Started {
    std::optional<content::ContentItem> item;
    std::string failure;
  };
  Started started = ctx.shared.with_write([&](runtime::SharedState& s) {
    Started out;
    const playlist::Playlist* p = playlist::find_playlist(s.playlists, target.id);
    if (p == nullptr) {
      out.failure = fmt::format("Scheduled playlist {} not found; falling back to default/black", id);
      return out;
    }
    if (p->items.empty()) {
      out.failure = fmt::format("Scheduled playlist {} is empty; falling back to default/black", id);
      return out;
    }
    s.active_playlist = playlist::start_playlist(s.playlists, target.id, now);
    const Uuid first = p->items.front().content_id;
    if (const auto* i = content::find_content_item(s.library, first)) {
      out.item = *i;
      return out;
    }
    s.active_playlist.reset();
    out.failure =
        fmt::format("Scheduled playlist {} references missing content {}; falling back to default/black", id,
                    first.to_string());
    return out;
  });
  if (!started.item) {
    report_not_shown(ctx, started.failure);
    return false;
  }
  show_item(std::move(*started.item), ctx);
  return true;
}

void apply_schedule_decision(const ScheduleTarget& target, DispatchContext& ctx, TickClock::time_point now) {
  ctx.shared.with_write([](runtime::SharedState& s) { s.pending_decision.reset(); });
  if (target.type == ScheduleTargetType::None) {
    fall_back_to_black(ctx.services, ctx.shared, ctx.renderer);
    return;
  }
  if (apply_schedule_target(target, ctx, now)) return;
  const ScheduleTarget fallback =
      ctx.shared.with_read([](const runtime::SharedState& s) { return default_or_black(s); });
  if (fallback.type != ScheduleTargetType::None && fallback != target &&
      apply_schedule_target(fallback, ctx, now))
    return;
  fall_back_to_black(ctx.services, ctx.shared, ctx.renderer);
}

}  // namespace ostrel::app
