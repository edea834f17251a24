#include "intuiface/launch_jobs.h"

#include <utility>

namespace ostrel::intuiface {

std::string_view launch_job_state_name(LaunchJobState state) {
  switch (state) {
    case LaunchJobState::Submitted:
      return "submitted";
    case LaunchJobState::Running:
      return "running";
    case LaunchJobState::Completed:
      return "completed";
    case LaunchJobState::Failed:
      return "failed";
    case LaunchJobState::Cancelled:
      return "cancelled";
  }
  return "failed";
}

bool is_final(LaunchJobState state) {
  return state == LaunchJobState::Completed || state == LaunchJobState::Failed ||
         state == LaunchJobState::Cancelled;
}

std::uint64_t LaunchWakeSignal::subscribe(Waiter waiter) {
  std::lock_guard lock(mutex_);
  const std::uint64_t token = next_++;
  waiters_.emplace(token, std::move(waiter));
  return token;
}

void LaunchWakeSignal::unsubscribe(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  waiters_.erase(token);
}

void LaunchWakeSignal::fire() {
  std::map<std::uint64_t, Waiter> now;
  {
    std::lock_guard lock(mutex_);
    now = waiters_;
  }
  // Outside the lock: a waiter may unsubscribe (or another one subscribe) meanwhile.
  for (auto& [token, waiter] : now) waiter();
}

LaunchJobEntry new_launch_job(std::string experience_id, std::string action, bool downloaded) {
  LaunchJobEntry entry;
  entry.experience_id = std::move(experience_id);
  entry.action = std::move(action);
  entry.message = "Waiting to launch Intuiface experience";
  entry.job_id = Uuid::new_v4();
  entry.created_at = UtcDateTime::now();
  entry.updated_at = UtcDateTime::now();
  entry.downloaded = downloaded;
  return entry;
}

}  // namespace ostrel::intuiface
