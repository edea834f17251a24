// The runtime loop's periodic step, at most every 100 ms: detaches a shared-frame consumer whose
// heartbeat stopped, lets the schedule decide, moves the playing playlist on, and puts the
// outcome on screen after the shared state's lock is released. The schedule's own steps (which
// target applies, the resume) and the showing of a target live here too.
#pragma once
#include <chrono>
#include <optional>

#include "app/dispatch.h"
#include "playlist/playlist.h"
#include "runtime/shared_state.h"
#include "util/uuid.h"

namespace ostrel::app {

using TickClock = playlist::TickClock;

inline constexpr auto kAppTickInterval = std::chrono::milliseconds(100);

// ---- The schedule -------------------------------------------------------------------------------

// What the schedule step of one tick decided.
struct ScheduleStep {
  std::optional<playlist::ScheduleTarget> target;  // to apply now, or to hold back
  // The playlist the entry followed before this step targets, when it targets one.
  std::optional<Uuid> followed_playlist;
  bool was_overridden = false;  // the status before this step was `Overridden`
};

// The schedule step: the override time-out, then the entry that applies now. Called with the
// shared state's write lock held, on the record the lock hands over.
ScheduleStep schedule_step(runtime::SharedState& s, TickClock::time_point now,
                           std::chrono::system_clock::time_point wall);

// The locked part of a schedule resume: the playing playlist and the override go, and the target
// the schedule (or its default, or black) names is returned for applying. Write lock held.
playlist::ScheduleTarget resume_schedule(runtime::SharedState& s, std::chrono::system_clock::time_point wall);

// Loop thread, no lock held. Shows one library item or starts one playlist; false (with a WARN
// and the last error set) when the target is missing, or a playlist empty or its first item's
// content missing.
bool apply_schedule_target(const playlist::ScheduleTarget& target, DispatchContext& ctx,
                           TickClock::time_point now);
// Loop thread, no lock held. Drops a held-back decision, then shows the target, else the
// configured default, else black.
void apply_schedule_decision(const playlist::ScheduleTarget& target, DispatchContext& ctx,
                             TickClock::time_point now);

// ---- The tick -----------------------------------------------------------------------------------

// What one tick puts on screen after the lock is released: a schedule decision wins over the
// playlist's next item.
struct TickPlan {
  std::optional<playlist::ScheduleTarget> decision;
  std::optional<Uuid> content_id;

  bool operator==(const TickPlan&) const = default;
};

// The decisions of one tick: the consumer heartbeat time-out, the schedule step, the hold-back of
// a schedule change while the followed playlist's item plays, and the playlist advance. Called
// with the shared state's write lock held.
TickPlan plan_app_tick(runtime::SharedState& s, TickClock::time_point now,
                       std::chrono::system_clock::time_point wall);

// Loop thread. One tick: plans under the write lock, then applies with no lock held.
void app_tick(DispatchContext& ctx, TickClock::time_point now, std::chrono::system_clock::time_point wall);

}  // namespace ostrel::app
