// The Intuiface experience launch jobs as the shared state keeps them: one entry per launch, in
// memory only, appended by the launch route, then written by the job's own task and by the
// cancel route. The list is `SharedState::launch_jobs`; its lock is taken after the shared
// state's. Nothing is ever removed: every launch of the process's life stays readable by id.
// Beside it, the Player checks that came back positive (`SharedState::active_players`).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace ostrel::intuiface {

enum class LaunchJobState : std::uint8_t {
  Submitted = 0,  // created, task not yet started
  Running = 1,
  Completed = 2,  // staged locally and the Player is active
  Failed = 3,
  Cancelled = 4,  // cancelled locally; the cloud is told nothing
};
// "submitted", "running", "completed", "failed", "cancelled".
std::string_view launch_job_state_name(LaunchJobState state);
// Completed, failed and cancelled: nothing changes a job any more but its own task's last word.
bool is_final(LaunchJobState state);

// A notify-all signal: fire() calls every waiter subscribed at that moment (a waiter that
// subscribes later does not see an earlier fire; the job's cancel flag covers that gap).
// Called from any thread; waiters run on the firing thread and must only hand the news on.
class LaunchWakeSignal {
 public:
  using Waiter = std::function<void()>;
  // A token for unsubscribe.
  std::uint64_t subscribe(Waiter waiter);
  void unsubscribe(std::uint64_t token);
  void fire();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Waiter> waiters_;
};

struct LaunchJobEntry {
  std::string experience_id;      // trimmed
  std::string action;             // "play" or "download_then_play"
  std::string message;            // the step, replaced at every update
  std::optional<float> progress;  // percent; absent while nothing is measured
  // Set once by a cancel, never cleared; the authority the task reads after every wait.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // Fired by a cancel; cuts short the task's waits for the Player check and the cloud request.
  std::shared_ptr<LaunchWakeSignal> wake = std::make_shared<LaunchWakeSignal>();
  Uuid job_id;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  bool downloaded = false;  // present locally when the job was made; never changes
  LaunchJobState state = LaunchJobState::Submitted;
};

// A new entry: a fresh random id, "Waiting to launch Intuiface experience", submitted, no
// progress, created_at and then updated_at from two readings of the clock.
LaunchJobEntry new_launch_job(std::string experience_id, std::string action, bool downloaded);

// The launch-job list: `SharedState::launch_jobs`.
using LaunchJobList = Guarded<std::vector<LaunchJobEntry>>;

// One positive check of a Player: the id as the cloud spells it, served until `expires`.
struct CachedPlayer {
  std::string id;
  std::chrono::steady_clock::time_point expires;
};

// The positive Player checks, by normalize_id of the selected id; shared by every launch job.
// Written by the launch jobs' Player check (check_selected_player_active), which adds and drops
// entries, and by a job whose launch request the cloud accepted (forget_active_player).
struct ActivePlayerCache {
  std::map<std::string, CachedPlayer> players;
};
// `SharedState::active_players`: taken after the shared state's lock, never with the job list's.
using ActivePlayers = Guarded<ActivePlayerCache>;

}  // namespace ostrel::intuiface
