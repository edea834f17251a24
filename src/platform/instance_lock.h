// The single-instance guard and the data-folder lock: locks held for the life of the process,
// which can tell a lock left by an instance that died ("abandoned") from one held by a running
// instance.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::platform {

enum class InstanceLockResult {
  Acquired,           // no other instance; the previous one (if any) ended in order
  AcquiredAbandoned,  // no other instance, but the previous one died while holding the lock
  HeldByOther,        // another instance runs
  Unavailable,        // the lock could not be created; go on without a guard
  WaitFailed,         // the lock exists but could not be tried; go on silently
};

struct InstanceGuardNames {
  // The machine-wide guard, shared by every user and session of the machine.
  std::string machine;
  // The per-user lock file, which also remembers whether its last holder ended in order.
  std::string user_file;
  // Its folder; the per-user runtime folder when absent.
  std::optional<std::filesystem::path> user_dir;
};

// Takes the machine-wide guard and the per-user lock without waiting. Another instance holding
// either refuses this one. On success the locks are held until the process ends; they are never
// released explicitly, and no child process inherits them. The lock file is opened without
// following links and owner-only.
InstanceLockResult acquire_instance_lock(const InstanceGuardNames& names);

enum class FolderLockResult {
  Acquired,           // this process alone uses the folder
  AcquiredAbandoned,  // as Acquired, but the previous holder died while holding it
  HeldByOther,        // another process, of any user or session, holds the folder
  Unavailable,        // the lock file could not be opened or locked; `error` says why
};

struct FolderLock {
  FolderLockResult result = FolderLockResult::Unavailable;
  std::string error;  // with Unavailable
};

// Takes an exclusive lock on `file` (created when missing) without waiting, held until the
// process ends. Any user who can reach the folder can take it, so the file is readable by all
// (it holds only a state note); a user who cannot write it still locks it through a read-only
// handle.
FolderLock acquire_folder_lock(const std::filesystem::path& file);

// Syncs to the disk the notes that taking the locks wrote (this instance is running), which the
// taking does not wait for. Harmless when no lock is held. Called from any thread.
void sync_instance_notes();

// Notes in the held locks that this instance is ending in order, so that the next start does not
// report it as abandoned. Harmless when no lock is held.
void mark_instance_lock_clean_exit();

}  // namespace ostrel::platform
