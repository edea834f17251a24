// The single-instance guard: one lock held for the life of the process, which can tell a
// lock left by an instance that died ("abandoned") from one held by a running instance.
#pragma once
#include <filesystem>
#include <optional>

namespace ostrel::platform {

enum class InstanceLockResult {
  Acquired,           // no other instance; the previous one (if any) ended in order
  AcquiredAbandoned,  // no other instance, but the previous one died while holding the lock
  HeldByOther,        // another instance runs
  Unavailable,        // the lock could not be created; go on without a guard
  WaitFailed,         // the lock exists but could not be tried; go on silently
};

// Takes the lock named `name` in `dir` (the per-user runtime folder when absent) without
// waiting. On success the lock is held until the process ends; it is never released
// explicitly. The lock file is opened without following links and owner-only.
InstanceLockResult acquire_instance_lock(const char* name, const std::optional<std::filesystem::path>& dir);

// Notes in the held lock that this instance is ending in order, so that the next start does not
// report it as abandoned. Harmless when no lock is held.
void mark_instance_lock_clean_exit();

}  // namespace ostrel::platform
